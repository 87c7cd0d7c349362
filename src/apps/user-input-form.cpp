// The node-event action form: a screenshot of the screen, a file, a prompt and descriptions of
// the desired output and its use, appended as one row to vdrive/user_inputs.csv. Needs the
// folder vdrive in the working directory. Exit 0 when the window was closed with nothing
// failed; 1 when the form could not be built (no display, no vdrive) or the last submission
// could not be written (the window then stays open so nothing typed is lost).
#include <gtk/gtk.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "skills/input_forms.hpp"

namespace {

namespace skills = vantrel::skills;

// Stylesheet installed for the whole screen in main. Its class names match those the form adds:
// node-event-form on the window, black on the blank spacer labels, heading on section titles and
// file on the label that shows the chosen path.
constexpr const char* kStyle = R"css(
window.node-event-form, window.node-event-form .black { background-color: black; }
label.heading { color: white; background-color: black; font-family: Arial; font-size: 14pt; }
label.file { color: white; background-color: black; font-family: Arial; font-size: 10pt; }
)css";

// Captures the whole root window, encodes it as PNG in memory and writes it atomically to
// kTempScreenshot. Returns an empty string on success, otherwise the error text. It runs from
// open, before main shows the form window, so the form itself is not in the picture.
std::string take_screenshot() {
  GdkWindow* screen = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(screen, 0, 0, gdk_window_get_width(screen),
                                                gdk_window_get_height(screen));
  if (!shot) return "cannot read the screen";
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // On success buffer holds size bytes that are ours and are released with g_free below; the
  // fallback message covers a failure that set no GError.
  gboolean ok = gdk_pixbuf_save_to_buffer(shot, &buffer, &size, "png", &error, nullptr);
  g_object_unref(shot);
  if (!ok) {
    std::string message = error ? error->message : "cannot encode the screenshot";
    if (error) g_error_free(error);
    return message;
  }
  std::string result = vantrel::write_file_atomically(std::string(skills::kTempScreenshot),
                                                      std::string_view(buffer, size));
  g_free(buffer);
  return result;
}

// The screenshot read back from its file, a quarter of its size.
GdkPixbuf* reduced_screenshot(std::string& error) {
  // Reads the saved PNG back and shrinks it with reduce_by_four; on failure it returns nullptr and
  // sets error, and any GError is freed after its message is copied.
  GError* gerror = nullptr;
  GdkPixbuf* full = gdk_pixbuf_new_from_file(std::string(skills::kTempScreenshot).c_str(), &gerror);
  if (!full) {
    error = gerror ? gerror->message : "cannot read the screenshot";
    if (gerror) g_error_free(gerror);
    return nullptr;
  }
  // reduce_by_four gets the raw bytes with their row stride and channel count and returns tightly
  // packed rows of width × channels bytes.
  skills::Pixels small = skills::reduce_by_four(
      gdk_pixbuf_read_pixels(full), gdk_pixbuf_get_width(full), gdk_pixbuf_get_height(full),
      gdk_pixbuf_get_rowstride(full), gdk_pixbuf_get_n_channels(full));
  // The new pixbuf takes the alpha flag of the file's image and 8 bits per sample; full can be
  // released right after because small holds its own bytes.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, gdk_pixbuf_get_has_alpha(full), 8,
                                    small.width, small.height);
  g_object_unref(full);
  if (!image) {
    error = "cannot hold the reduced screenshot";
    return nullptr;
  }
  guchar* dst = gdk_pixbuf_get_pixels(image);
  int stride = gdk_pixbuf_get_rowstride(image);
  std::size_t row_bytes = static_cast<std::size_t>(small.width) * small.channels;
  // Copied row by row because destination rows can be padded to a rowstride wider than the packed
  // source rows: with width 3 and 3 channels a source row is 9 bytes, yet the next destination row
  // may start further on.
  for (int y = 0; y < small.height; ++y)
    std::copy_n(small.data.data() + y * row_bytes, row_bytes, dst + static_cast<std::size_t>(y) * stride);
  return image;
}

// Holds the form's widgets, which belong to root and die with it, and one reference to the reduced
// screenshot. Built only through open, since the constructor is private; it is the user data of
// its button callbacks, so main keeps it alive until gtk_main returns.
class UserInputForm {
 public:
  // Takes the screenshot and builds the form in `root`; nullptr with `error` set when the
  // screenshot cannot be saved or read back (no vdrive folder).
  static std::unique_ptr<UserInputForm> open(GtkWidget* root, std::string& error) {
    // The screenshot is saved first because the image shown is read back from that file.
    error = take_screenshot();
    if (!error.empty()) return nullptr;
    GdkPixbuf* image = reduced_screenshot(error);
    if (!image) return nullptr;
    return std::unique_ptr<UserInputForm>(new UserInputForm(root, image));
  }
  ~UserInputForm() { g_object_unref(image); }

  // Builds one vertical column from top to bottom; add centres each widget and packs it without
  // expanding, and blank inserts an empty label styled black as a spacer.
  void init_widgets() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(root), box);
    auto add = [box](GtkWidget* w) {
      gtk_widget_set_halign(w, GTK_ALIGN_CENTER);
      gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
    };
    auto blank = [&add]() {
      GtkWidget* label = gtk_label_new("");
      gtk_style_context_add_class(gtk_widget_get_style_context(label), "black");
      add(label);
    };
    auto heading = [&add](const char* text) {
      GtkWidget* label = gtk_label_new(text);
      gtk_style_context_add_class(gtk_widget_get_style_context(label), "heading");
      add(label);
    };

    blank();
    heading("Screenshot");
    image_label = gtk_image_new_from_pixbuf(image);
    add(image_label);
    blank();
    blank();
    heading("upload file:");
    // Starts with kNoFileSelected and later holds the chosen path; submit reads this text, so a
    // row sent with no file chosen carries the placeholder.
    file_label = gtk_label_new(std::string(skills::kNoFileSelected).c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(file_label), "file");
    add(file_label);
    GtkWidget* browse = gtk_button_new_with_label("Browse");
    g_signal_connect(browse, "clicked", G_CALLBACK(on_browse), this);
    add(browse);
    blank();
    blank();
    heading("Prompt");
    code_engine_entry = add_text_box(add);
    blank();
    heading("Please describe the desired output:");
    output_entry = add_text_box(add);
    blank();
    heading("Please describe where and how the output will be used:");
    usage_entry = add_text_box(add);
    blank();
    GtkWidget* submit_button = gtk_button_new_with_label("Submit");
    g_signal_connect(submit_button, "clicked", G_CALLBACK(on_submit), this);
    add(submit_button);
    // The prompt box takes the keyboard first: it is what the user fills in.
    gtk_widget_grab_focus(code_engine_entry);
  }

  void open_file(GtkWidget* label) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Open", GTK_WINDOW(root), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    // gtk_dialog_run blocks until the user answers; Cancel or closing the dialog leaves the label
    // unchanged.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      // The returned path is a new string, freed once the label has copied it.
      if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        gtk_label_set_text(GTK_LABEL(label), path);
        g_free(path);
      }
    }
    gtk_widget_destroy(dialog);
  }

  // Appends the file path, prompt, desired output and usage, in that order, as one CSV row. On
  // failure it logs, keeps the window open and leaves submit_error set so main returns 1; on
  // success destroying root fires destroy, which ends gtk_main.
  void submit() {
    skills::UserInputRow row{gtk_label_get_text(GTK_LABEL(file_label)), text_of(code_engine_entry),
                             text_of(output_entry), text_of(usage_entry)};
    std::string csv_path(skills::kUserInputsCsv);
    submit_error = skills::append_user_input(csv_path, row);
    if (!submit_error.empty()) {
      vantrel::get_logger("UserInputForm")->error("❌ [UserInputForm] {}", submit_error);
      return;
    }
    std::cout << "Data appended to " << csv_path << std::endl;
    gtk_widget_destroy(root);
  }

  GtkWidget* root;
  GdkPixbuf* image;
  GtkWidget* image_label = nullptr;
  GtkWidget* file_label = nullptr;
  GtkWidget* code_engine_entry = nullptr;
  GtkWidget* output_entry = nullptr;
  GtkWidget* usage_entry = nullptr;
  std::string submit_error;  // of the last submission; empty when it succeeded

 private:
  UserInputForm(GtkWidget* root, GdkPixbuf* image) : root(root), image(image) {
    GtkWindow* win = GTK_WINDOW(root);
    gtk_window_set_title(win, "New Node Event Action");
    gtk_window_set_default_size(win, 850, 1200);
    gtk_style_context_add_class(gtk_widget_get_style_context(root), "node-event-form");
    init_widgets();
  }

  // A text box five lines high and fifty characters wide in its own font.
  template <typename Add>
  static GtkWidget* add_text_box(Add& add) {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_CHAR);
    PangoFontMetrics* metrics =
        pango_context_get_metrics(gtk_widget_get_pango_context(view), nullptr, nullptr);
    // Font metrics are in Pango units; PANGO_PIXELS converts the products to pixels: fifty average
    // character widths across and five lines of ascent plus descent down.
    int width = PANGO_PIXELS(pango_font_metrics_get_approximate_char_width(metrics) * 50);
    int height = PANGO_PIXELS((pango_font_metrics_get_ascent(metrics) +
                               pango_font_metrics_get_descent(metrics)) * 5);
    pango_font_metrics_unref(metrics);
    GtkWidget* frame = gtk_scrolled_window_new(nullptr, nullptr);
    // No horizontal scrollbar because text wraps at characters; EXTERNAL lets the view scroll
    // vertically without showing a scrollbar, so the box keeps its requested size.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_NEVER,
                                   GTK_POLICY_EXTERNAL);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_IN);
    gtk_widget_set_size_request(frame, width, height);
    gtk_container_add(GTK_CONTAINER(frame), view);
    add(frame);
    return view;
  }

  static std::string text_of(GtkWidget* view) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // FALSE leaves out hidden characters; the text is copied into a std::string and the GLib copy
    // freed.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result = text;
    g_free(text);
    return result;
  }

  // GTK callbacks cannot be member functions, so these static trampolines recover the form from
  // the user data.
  static void on_browse(GtkButton*, gpointer self) {
    auto* form = static_cast<UserInputForm*>(self);
    form->open_file(form->file_label);
  }
  static void on_submit(GtkButton*, gpointer self) { static_cast<UserInputForm*>(self)->submit(); }
};

}  // namespace

int main(int argc, char** argv) {
  vantrel::configure_logging(vantrel::LogStyle::desktop);
  auto log = vantrel::get_logger("UserInputForm");
  if (!gtk_init_check(&argc, &argv)) {
    log->error("❌ [UserInputForm] Cannot open the display");
    return 1;
  }
  GtkCssProvider* css = gtk_css_provider_new();
  // Length -1 means the stylesheet is NUL-terminated; a parse error is not reported because no
  // GError is passed.
  gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  // The window exists before open because the form builds into it; if open fails it is destroyed
  // here, never shown.
  GtkWidget* root = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::string error;
  auto form = UserInputForm::open(root, error);
  if (!form) {
    log->error("❌ [UserInputForm] Cannot save the screenshot {}: {}",
               std::string(skills::kTempScreenshot), error);
    gtk_widget_destroy(root);
    return 1;
  }
  // Connected only after the form exists; closing the window, or a successful submit destroying
  // it, ends gtk_main.
  g_signal_connect(root, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(root);
  gtk_main();
  // Closing the window without submitting leaves submit_error empty and gives 0.
  return form->submit_error.empty() ? 0 : 1;
}
