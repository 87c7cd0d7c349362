/*
 * Emulates a PostgREST table interface in memory for tests. handle() records each request,
 * splitting the query from the raw target and decoding its parameters in order. It then checks the
 * scripted failures. Otherwise it reads the parameters into a Query of filters, select, order,
 * limit and offset and applies it to the JSON array stored for the table. insert() and POST share
 * one id counter per table. Tables, failures and the request log sit behind one mutex, which is
 * held for the whole of each request, so requests are answered one at a time.
 */
#include "support/fake_postgrest.hpp"

#include <algorithm>
#include <chrono>
#include <charconv>
#include <set>
#include <stdexcept>
#include <string_view>

namespace vantrel::test {
namespace {

// Only a path with exactly one segment after this prefix names a table.
constexpr std::string_view kPrefix = "/rest/v1/";
// These parameters never become column filters; "columns" and "on_conflict" are accepted and
// ignored.
const std::set<std::string> kReserved = {"select", "order", "limit", "offset", "columns", "on_conflict"};

// Decodes in form style: '+' becomes a space and "%2C" becomes ','. When the two characters after
// a '%' are not hex digits, the '%' is kept and those characters are copied as they are.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      int byte = 0;
      const auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, byte, 16);
      if (ec == std::errc() && end == text.data() + i + 3) {
        out += static_cast<char>(byte);
        i += 2;
      } else {
        out += '%';
      }
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every pair is kept in order, duplicates included, so repeated filters on one column all apply.
// For example, "a=1&&b" gives ("a","1") and ("b",""): empty pairs are skipped and a name without
// '=' gets an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    params.emplace_back(percent_decode(pair.substr(0, eq)),
                        eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
  }
  return params;
}

// JSON numbers pass through. A string counts only when its whole text parses as a double, so "12"
// gives 12 while "12a" and "" give nothing.
std::optional<double> number(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// <0, 0, >0 like a database comparison of a column value with a filter value.
int compare(const json& row_value, const json& filter_value) {
  const auto a = number(row_value), b = number(filter_value);
  // Numbers are compared as numbers only when both sides read as numbers and at least one of them
  // is a JSON number. Row value 10 against filter "9" gives 10 > 9, but the strings "10" and "9"
  // compare as text, and "10" sorts first.
  if (a && b && (row_value.is_number() || filter_value.is_number())) return *a < *b ? -1 : *a > *b ? 1 : 0;
  const std::string x = text_of(row_value), y = text_of(filter_value);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Splits on commas outside double quotes and drops the quotes, so `"a,b",c` gives "a,b" and "c".
// Empty text gives one empty item, and a trailing comma adds an empty last item.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  std::string current;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      items.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  items.push_back(current);
  return items;
}

// One column condition: "age=gte.18" becomes column "age", op "gte", value "18".
struct Filter {
  std::string column, op, value;
  bool matches(const json& row) const {
    // A missing column, or a row that is not an object, reads as null.
    const json v = row.is_object() && row.contains(column) ? row.at(column) : json();
    // "is" accepts only the literals null, true and false; any other operand matches nothing.
    if (op == "is") {
      if (value == "null") return v.is_null();
      if (value == "true" || value == "false") return v.is_boolean() && v.get<bool>() == (value == "true");
      return false;
    }
    // For every operator other than "is", a null value never matches, not even for neq.
    if (v.is_null()) return false;
    // Boolean columns compare with the filter text read as a boolean, where anything but "true"
    // counts as false.
    const json target = v.is_boolean() ? json(value == "true") : json(value);
    if (op == "in") {
      // The operand must be parenthesised. "in.(1,2,3)" tests each item with compare(), so a
      // numeric column value 2 matches the item "2".
      if (value.size() < 2 || value.front() != '(' || value.back() != ')') return false;
      for (const auto& item : split_list(std::string_view(value).substr(1, value.size() - 2)))
        if (compare(v, json(item)) == 0) return true;
      return false;
    }
    // Booleans compare only as equal or unequal; for the ordering operators, unequal counts as
    // greater.
    const int c = v.is_boolean() ? (v == target ? 0 : 1) : compare(v, target);
    if (op == "eq") return c == 0;
    if (op == "neq") return c != 0;
    if (op == "gt") return c > 0;
    if (op == "gte") return c >= 0;
    if (op == "lt") return c < 0;
    if (op == "lte") return c <= 0;
    return false;
  }
};

struct Query {
  std::vector<Filter> filters;
  std::optional<std::string> select, order;
  std::optional<long long> limit, offset;
  std::string error;  // PostgREST-style message when the query cannot be read
};

// Reads parameters in order and stops at the first bad one, leaving the fields already read set,
// so callers check error first. A later "select" or "order" replaces an earlier one.
Query read_query(const std::vector<std::pair<std::string, std::string>>& params) {
  static const std::set<std::string> ops = {"eq", "neq", "gt", "gte", "lt", "lte", "in", "is"};
  Query q;
  for (const auto& [name, value] : params) {
    if (name == "select") q.select = value;
    else if (name == "order") q.order = value;
    else if (name == "limit" || name == "offset") {
      long long n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Rejects "10x", "" and "-1" alike.
      if (ec != std::errc() || end != value.data() + value.size() || n < 0) {
        q.error = "\"failed to parse " + name + " parameter (" + value + ")\"";
        return q;
      }
      (name == "limit" ? q.limit : q.offset) = n;
    } else if (!kReserved.contains(name)) {
      // A filter value is "op.operand", and only the text before the first dot is the operator, so
      // "eq.1.5" filters on "1.5".
      const auto dot = value.find('.');
      const std::string op = value.substr(0, dot);
      if (dot == std::string::npos || !ops.contains(op)) {
        q.error = "\"failed to parse filter (" + value + ")\"";
        return q;
      }
      q.filters.push_back({name, op, value.substr(dot + 1)});
    }
  }
  return q;
}

// Every filter must match. With no filters every row is selected, so a PATCH or DELETE without
// filters touches the whole table.
bool selected(const Query& q, const json& row) {
  return std::all_of(q.filters.begin(), q.filters.end(), [&](const Filter& f) { return f.matches(row); });
}

// Terms are comma separated, each as "column[.desc][.nullsfirst|.nullslast]", and later terms only
// break ties left by earlier ones.
void sort_rows(std::vector<json>& rows, const std::string& order) {
  struct Key {
    std::string column;
    bool desc = false, nulls_first = false;
  };
  std::vector<Key> keys;
  for (const auto& term : split_list(order)) {
    Key k;
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
      const auto dot = term.find('.', start);
      parts.push_back(term.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // parts always has at least one piece, because the loop pushes before it checks for a dot.
    k.column = parts[0];
    k.desc = std::find(parts.begin(), parts.end(), "desc") != parts.end();
    // The database's default: nulls sort as the largest value.
    k.nulls_first = std::find(parts.begin(), parts.end(), "nullsfirst") != parts.end() ||
                    (k.desc && std::find(parts.begin(), parts.end(), "nullslast") == parts.end());
    keys.push_back(k);
  }
  // A stable sort keeps the stored order among rows that are equal on every key.
  std::stable_sort(rows.begin(), rows.end(), [&](const json& a, const json& b) {
    for (const auto& k : keys) {
      const json x = a.value(k.column, json()), y = b.value(k.column, json());
      // When only one side is null, the result is true exactly when x's nullness equals
      // nulls_first. By default, ascending order puts non-null rows first and descending order
      // puts null rows first.
      if (x.is_null() || y.is_null()) {
        if (x.is_null() == y.is_null()) continue;
        return x.is_null() == k.nulls_first;
      }
      const int c = compare(x, y);
      if (c != 0) return k.desc ? c > 0 : c < 0;
    }
    return false;
  });
}

// Selected columns that a row lacks come out as null; "*" or an empty select returns the whole
// row.
json project(const json& row, const std::optional<std::string>& select) {
  if (!select || *select == "*" || select->empty()) return row;
  json out = json::object();
  for (const auto& column : split_list(*select)) out[column] = row.value(column, json());
  return out;
}

// Writes return the affected rows only when the Prefer header contains "return=representation".
bool wants_rows(const httplib::Request& req) {
  return req.get_header_value("Prefer").find("return=representation") != std::string::npos;
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

std::string PostgrestRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> PostgrestRequest::param_values(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : params)
    if (n == name) values.push_back(v);
  return values;
}

std::optional<std::string> PostgrestRequest::param(const std::string& name) const {
  const auto values = param_values(name);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Parsing without exceptions means a non-JSON body gives a discarded value instead of throwing.
json PostgrestRequest::json_body() const { return json::parse(body, nullptr, false); }

FakePostgrest::FakePostgrest() {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake PostgREST: cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a quick destruction would hang.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakePostgrest::~FakePostgrest() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakePostgrest::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// A single object is wrapped as a one-row list. Rows without an id take the next number from the
// counter that POST also uses, so both number in one sequence starting at 1.
void FakePostgrest::insert(const std::string& table, const json& rows) {
  std::lock_guard lock(mutex_);
  json& stored = tables_[table];
  // A missing table starts as an empty list.
  if (!stored.is_array()) stored = json::array();
  for (json row : rows.is_array() ? rows : json::array({rows})) {
    if (row.is_object() && !row.contains("id")) row["id"] = ++next_id_[table];
    stored.push_back(std::move(row));
  }
}

json FakePostgrest::rows(const std::string& table) const {
  std::lock_guard lock(mutex_);
  const auto it = tables_.find(table);
  // An unknown table gives an empty list, not an entry in tables_.
  return it == tables_.end() ? json::array() : it->second;
}

void FakePostgrest::fail(const std::string& method, const std::string& table, PostgrestFailure failure) {
  std::lock_guard lock(mutex_);
  // A later call for the same method and table replaces the earlier failure.
  failures_[{method, table}] = std::move(failure);
}

void FakePostgrest::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::vector<PostgrestRequest> FakePostgrest::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakePostgrest::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakePostgrest::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakePostgrest::handle(const httplib::Request& req, httplib::Response& res) {
  // `target` is the request line's text; httplib's `params` would lose the order.
  PostgrestRequest seen{req.method, "", req.target, "", {}, req.headers, req.body};
  if (const auto mark = seen.path.find('?'); mark != std::string::npos) {
    seen.raw_query = seen.path.substr(mark + 1);
    seen.path.resize(mark);
  }
  seen.params = parse_query(seen.raw_query);
  // Only "/rest/v1/{table}" with no further slash gets a table; "/rest/v1/a/b" keeps an empty
  // table and is answered 404 below.
  if (seen.path.starts_with(kPrefix) && seen.path.find('/', kPrefix.size()) == std::string::npos)
    seen.table = percent_decode(seen.path.substr(kPrefix.size()));

  // The lock is held to the end of the request, so a write and its reply cannot interleave with
  // another request.
  std::lock_guard lock(mutex_);
  // The request is recorded before failures are checked, so failed requests also appear in
  // requests().
  requests_.push_back(seen);
  // Keys are tried from most to least specific: exact match, method on any table, any method on
  // this table, then anything. The first one found answers.
  for (const auto& key : {std::pair{seen.method, seen.table}, std::pair{seen.method, std::string("*")},
                          std::pair{std::string("*"), seen.table}, std::pair{std::string("*"), std::string("*")}}) {
    const auto it = failures_.find(key);
    if (it == failures_.end()) continue;
    res.status = it->second.status;
    res.set_content(it->second.body, it->second.content_type);
    // A positive count is used up one request at a time and the entry is then erased; -1 keeps
    // answering.
    if (it->second.times > 0 && --it->second.times == 0) failures_.erase(it);
    return;
  }
  // This check comes after the failures, so a "*" failure also answers paths that name no table.
  if (seen.table.empty()) return reply_json(res, 404, {{"message", "not found"}});

  // Parameters are parsed for every method, so a bad filter gives 400 even on POST.
  const Query q = read_query(seen.params);
  if (!q.error.empty()) return reply_json(res, 400, {{"code", "PGRST100"}, {"message", q.error}});
  // A table is created on first use, so a GET on an unknown table answers an empty list.
  json& table = tables_[seen.table];
  if (!table.is_array()) table = json::array();

  if (seen.method == "GET") {
    std::vector<json> hits;
    for (const auto& row : table)
      if (selected(q, row)) hits.push_back(row);
    if (q.order) sort_rows(hits, *q.order);
    json out = json::array();
    // The offset counts among matching rows after sorting. With 5 hits, offset 2 and limit 2 give
    // hits 2 and 3; limit 0 gives an empty list.
    const auto skip = static_cast<std::size_t>(q.offset.value_or(0));
    for (std::size_t i = skip; i < hits.size(); ++i) {
      if (q.limit && out.size() >= static_cast<std::size_t>(*q.limit)) break;
      out.push_back(project(hits[i], q.select));
    }
    return reply_json(res, 200, out);
  }

  const json body = seen.json_body();
  json affected = json::array();
  if (seen.method == "POST") {
    // The body must be an object or a non-empty list; "[]" or non-JSON gives PGRST102.
    if (!(body.is_object() || (body.is_array() && !body.empty()))) {
      return reply_json(res, 400, {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
    }
    for (json row : body.is_array() ? body : json::array({body})) {
      // An explicit id is kept and does not advance the counter.
      if (!row.contains("id")) row["id"] = ++next_id_[seen.table];
      table.push_back(row);
      affected.push_back(row);
    }
  } else if (seen.method == "PATCH") {
    if (!body.is_object()) return reply_json(res, 400, {{"code", "PGRST102"}, {"message", "Empty or invalid json"}});
    for (auto& row : table) {
      if (!selected(q, row)) continue;
      // A shallow merge: each top-level key of the body overwrites the row's value, and keys
      // absent from the body stay as they were.
      for (auto it = body.begin(); it != body.end(); ++it) row[it.key()] = it.value();
      affected.push_back(row);
    }
  } else if (seen.method == "DELETE") {
    json kept = json::array();
    // Splits the table into deleted and kept rows in one pass, keeping the stored order of the
    // kept rows.
    for (auto& row : table) (selected(q, row) ? affected : kept).push_back(row);
    table = std::move(kept);
  } else {
    // PUT and other methods get 405 only after the query has been parsed and the table created.
    return reply_json(res, 405, {{"message", "method not allowed"}});
  }
  // With representation, POST answers 201 and the others 200. Without it, POST answers 201 and the
  // others 204, all with an empty body.
  if (wants_rows(req)) return reply_json(res, seen.method == "POST" ? 201 : 200, affected);
  res.status = seen.method == "POST" ? 201 : 204;
}

}  // namespace vantrel::test
