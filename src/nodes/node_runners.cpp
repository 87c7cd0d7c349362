/*
 * Turns a node result into text, in order: a map's content entry (dumped unless text), plain text,
 * text_form, null as "None", else the JSON dump.
 */
#include "nodes/node_runners.hpp"

namespace vantrel {

ReducedText reduce_to_text(const NodeResult& result) {
  const json& v = result.value;
  if (v.is_object() && v.contains("content")) {
    const json& content = v["content"];
    return {content.is_string() ? content.get<std::string>() : dump_json(content),
            ReducedText::Rule::content_entry};
  }
  if (v.is_string()) return {v.get<std::string>(), ReducedText::Rule::already_text};
  if (!result.text_form.empty()) return {result.text_form, ReducedText::Rule::converted};
  if (v.is_null()) return {"None", ReducedText::Rule::converted};
  return {dump_json(v), ReducedText::Rule::converted};
}

}  // namespace vantrel
