// The action input form: a prompt and an action type, a warning about sharing sensitive data,
// then the two values on standard output. Runs until its window is closed; exit 0, or 1 when
// no display can be opened.
#include <gtk/gtk.h>

#include <iostream>
#include <string>

#include "core/log.hpp"
#include "skills/input_forms.hpp"

namespace {

namespace skills = vantrel::skills;

// Applied screen-wide at application priority. The action-form, heading and status selectors match
// style classes the form adds to its window and labels, so this window is darker than other
// windows and dialogs.
constexpr const char* kStyle = R"css(
* { color: white; font-family: Arial; font-size: 12pt; }
window, dialog, messagedialog { background-color: #333333; }
window.action-form { background-color: #222222; }
*:hover { background-color: #555555; color: white; }
label.heading, label.status { color: cyan; background-color: #222222; }
entry {
  color: white; caret-color: white; background-color: #222222; background-image: none;
  border: none; border-radius: 0; box-shadow: none; outline-color: transparent;
  padding-top: 5px; padding-bottom: 5px;
}
entry:hover { background-color: #222222; }
button {
  color: white; background-color: #222222; background-image: none; box-shadow: none;
  text-shadow: none; -gtk-icon-shadow: none; border: 2px solid transparent; border-radius: 0;
}
button:hover { background-color: #555555; color: white; border: 2px ridge #888888; }
)css";

// Builds its widgets into the given window; the widget pointers are owned by GTK's container tree,
// not by this object.
class ActionUserInputForm {
 public:
  // root must be a GtkWindow, because it is cast to one for the title and size.
  explicit ActionUserInputForm(GtkWidget* root) : root(root) {
    GtkWindow* win = GTK_WINDOW(root);
    gtk_window_set_title(win, "Action Input Form");
    gtk_window_set_default_size(win, 500, 500);
    gtk_style_context_add_class(gtk_widget_get_style_context(root), "action-form");

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(root), box);

    // The prompt heading gets 20 px of space above it and the action type heading 10 px.
    prompt_entry = add_labelled_entry(box, "Prompt", 20, "Enter your prompt here...");
    action_type_entry = add_labelled_entry(box, "Action Type", 10, "Enter action type here...");

    GtkWidget* submit_button = gtk_button_new_with_label("Submit");
    gtk_button_set_relief(GTK_BUTTON(submit_button), GTK_RELIEF_NONE);
    gtk_widget_set_halign(submit_button, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_bottom(submit_button, 20);
    // The form's own address is the callback data, so the form must stay alive while the button
    // can be clicked; main keeps it on its stack through gtk_main.
    g_signal_connect(submit_button, "clicked", G_CALLBACK(on_submit), this);
    gtk_box_pack_start(GTK_BOX(box), submit_button, FALSE, FALSE, 0);

    status_label = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(status_label), "status");
    gtk_widget_set_halign(status_label, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(status_label, 10);
    gtk_box_pack_start(GTK_BOX(box), status_label, FALSE, FALSE, 0);
  }

  // Output happens only after the modal warning is dismissed, because gtk_dialog_run blocks in a
  // nested main loop until OK or close.
  void submit() {
    // Read first: what is sent is what stood in the entries when Submit was pressed.
    std::string prompt = gtk_entry_get_text(GTK_ENTRY(prompt_entry));
    std::string action_type = gtk_entry_get_text(GTK_ENTRY(action_type_entry));

    // The warning goes through "%s", so any percent signs in it are printed rather than read as a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(root), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", std::string(skills::kActionWarning).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Warning");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);

    // std::endl flushes, so a process reading this output gets the line at once rather than when
    // the form exits.
    std::cout << skills::action_line(prompt, action_type) << std::endl;
    gtk_label_set_text(GTK_LABEL(status_label), std::string(skills::kActionCompleted).c_str());
  }

  GtkWidget* root;
  GtkWidget* prompt_entry = nullptr;
  GtkWidget* action_type_entry = nullptr;
  GtkWidget* status_label = nullptr;

 private:
  // Packs a left-aligned heading label and then a centred, frameless 60-character entry into the
  // box, and returns the entry so its text can be read on submit.
  static GtkWidget* add_labelled_entry(GtkWidget* box, const char* heading, int space_above,
                                       const char* starting_text) {
    GtkWidget* label = gtk_label_new(heading);
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "heading");
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_widget_set_margin_start(label, 10);
    gtk_widget_set_margin_top(label, space_above);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 60);
    gtk_entry_set_has_frame(GTK_ENTRY(entry), FALSE);
    // Ordinary text, not a placeholder: it stays when the user clicks in and is sent if left.
    gtk_entry_set_text(GTK_ENTRY(entry), starting_text);
    gtk_widget_set_halign(entry, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(entry, 10);
    gtk_widget_set_margin_bottom(entry, 30);
    gtk_widget_set_margin_start(entry, 10);
    gtk_widget_set_margin_end(entry, 10);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    return entry;
  }

  // Static trampoline that turns the signal's user data back into the form and calls submit.
  static void on_submit(GtkButton*, gpointer self) { static_cast<ActionUserInputForm*>(self)->submit(); }
};

}  // namespace

int main(int argc, char** argv) {
  vantrel::configure_logging(vantrel::LogStyle::desktop);
  // gtk_init_check returns false instead of exiting the process when no display opens, which
  // allows the logged error and exit code 1.
  if (!gtk_init_check(&argc, &argv)) {
    vantrel::get_logger("ActionUserInputForm")->error("❌ [ActionUserInputForm] Cannot open the display");
    return 1;
  }
  // Entering an entry by keyboard must not select its starting text, or typing would clear it.
  g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, nullptr);
  // The screen keeps its own reference to the provider, so dropping this one leaves the style
  // active.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  GtkWidget* root = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  ActionUserInputForm form(root);
  // Closing the window ends gtk_main, and main then returns 0.
  g_signal_connect(root, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(root);
  gtk_main();
  return 0;
}
