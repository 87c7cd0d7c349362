// Records the user's mouse and keyboard on X11 into vdrive/recording.json (relative to the
// working directory) until Ctrl+Shift+F12 is pressed or the Stop button of its small
// always-on-top "Recording" window is clicked. Exit 0 when the file was written; 1 when it was
// not (no display, no RECORD extension, cancelled by SIGINT/SIGTERM, write failure).
//
// Input comes through the X RECORD extension, which needs two connections: one carries the
// recorded data, the other controls the recording. The data connection is read from the GTK
// main loop, so every part of the recording lives on one thread.
#include <gtk/gtk.h>
#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/log.hpp"
#include "skills/recorder.hpp"

// X headers last: their macros (None, Bool, Status) must not reach the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>  // xEvent; Xlibint.h would bring min/max macros
#include <X11/extensions/record.h>

namespace {

namespace skills = vantrel::skills;

struct Recorder {
  Display* control = nullptr;
  Display* data = nullptr;
  XRecordContext context = 0;
  skills::Recording recording;
  skills::EventClock clock{0};
  GtkWidget* window = nullptr;
  bool announced = false;
  bool cancelled = false;
  std::shared_ptr<spdlog::logger> log;
};

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string keysym_name(KeySym sym) {
  const char* name = XKeysymToString(sym);
  return name ? name : "";
}

skills::KeyInput key_input(Recorder& r, unsigned keycode) {
  skills::KeyInput key;
  key.keycode = keycode;
  unsigned int mods_out = 0;
  KeySym base = NoSymbol, shifted = NoSymbol;
  XkbLookupKeySym(r.control, static_cast<KeyCode>(keycode), 0, &mods_out, &base);
  XkbLookupKeySym(r.control, static_cast<KeyCode>(keycode), r.recording.modifier_state(),
                  &mods_out, &shifted);
  key.base_name = keysym_name(base);
  key.name = keysym_name(shifted);
  key.keysym = static_cast<std::uint32_t>(shifted);
  return key;
}

void finish(Recorder& r) {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void on_record_data(XPointer closure, XRecordInterceptData* intercepted) {
  auto& r = *reinterpret_cast<Recorder*>(closure);
  if (intercepted->category == XRecordStartOfData && !r.announced) {
    r.announced = true;
    std::cout << "🚀 Recording: press " << skills::kStopHotkeyText
              << " or click Stop to finish" << std::endl;
  } else if (intercepted->category == XRecordFromServer && intercepted->data_len > 0 &&
             !r.recording.stopped()) {
    const auto* ev = reinterpret_cast<const xEvent*>(intercepted->data);
    int type = ev->u.u.type & 0x7F;
    unsigned detail = ev->u.u.detail;
    int x = ev->u.keyButtonPointer.rootX;
    int y = ev->u.keyButtonPointer.rootY;
    double time = r.clock.seconds(ev->u.keyButtonPointer.time);
    switch (type) {
      case KeyPress: {
        auto key = key_input(r, detail);
        r.recording.key_pressed(key, time);
        if (r.recording.stopped()) finish(r);
        break;
      }
      case KeyRelease:
        r.recording.key_released(key_input(r, detail), time);
        break;
      case ButtonPress:
        r.recording.button_pressed(static_cast<int>(detail), x, y, time);
        break;
      case ButtonRelease:
        r.recording.button_released(static_cast<int>(detail), x, y, time);
        break;
      default:
        break;
    }
  }
  XRecordFreeData(intercepted);
}

gboolean process_replies(gpointer user) {
  auto& r = *static_cast<Recorder*>(user);
  XRecordProcessReplies(r.data);
  return G_SOURCE_CONTINUE;
}

gboolean on_data_readable(gint, GIOCondition, gpointer user) { return process_replies(user); }

// Clicks on our own window (the Stop button above all) are not part of the task.
void update_excluded_area(Recorder& r) {
  GdkWindow* gdk_window = r.window ? gtk_widget_get_window(r.window) : nullptr;
  if (!gdk_window) return;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk_window, &frame);
  r.recording.set_excluded_area(skills::ScreenArea{frame.x, frame.y, frame.width, frame.height});
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer user) {
  update_excluded_area(*static_cast<Recorder*>(user));
  return FALSE;
}

void on_stop_clicked(GtkButton*, gpointer user) {
  auto& r = *static_cast<Recorder*>(user);
  XRecordProcessReplies(r.data);  // what the user did before clicking still counts
  r.recording.stop();
  finish(r);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user) {
  on_stop_clicked(nullptr, user);  // closing the window ends the recording like Stop
  return TRUE;
}

gboolean on_signal(gpointer user) {
  auto& r = *static_cast<Recorder*>(user);
  r.cancelled = true;
  finish(r);
  return G_SOURCE_REMOVE;
}

void build_window(Recorder& r) {
  r.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(r.window);
  gtk_window_set_title(win, "Recording");
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  // Typing must keep going to the application being recorded.
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(r.window), 8);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  GtkWidget* title = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(title),
                       "<span foreground='#d01010'>\u25CF</span> <b>Recording</b>");
  std::string hint = std::string(skills::kStopHotkeyText) + " or Stop to finish";
  GtkWidget* hint_label = gtk_label_new(hint.c_str());
  GtkWidget* stop = gtk_button_new_with_label("Stop");
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), hint_label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), stop, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(r.window), box);

  g_signal_connect(stop, "clicked", G_CALLBACK(on_stop_clicked), &r);
  g_signal_connect(r.window, "delete-event", G_CALLBACK(on_delete), &r);
  g_signal_connect(r.window, "configure-event", G_CALLBACK(on_configure), &r);
  g_signal_connect(r.window, "map-event", G_CALLBACK(on_configure), &r);

  // Top right corner, out of the way of most work.
  GtkRequisition size;
  gtk_widget_show_all(box);
  gtk_widget_get_preferred_size(r.window, nullptr, &size);
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    gtk_window_move(win, area.x + area.width - size.width - 16, area.y + 16);
  }
  gtk_widget_show_all(r.window);
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::configure_logging(vantrel::LogStyle::desktop);
  Recorder r;
  r.log = vantrel::get_logger("TidewrightRecorder");

  if (!gtk_init_check(&argc, &argv)) {
    r.log->error("❌ [TidewrightRecorder] Cannot open the display");
    return 1;
  }
  r.control = XOpenDisplay(nullptr);
  r.data = XOpenDisplay(nullptr);
  if (!r.control || !r.data) {
    r.log->error("❌ [TidewrightRecorder] Cannot open the display");
    return 1;
  }
  int major = 0, minor = 0;
  if (!XRecordQueryVersion(r.control, &major, &minor)) {
    r.log->error("❌ [TidewrightRecorder] The X server offers no RECORD extension");
    return 1;
  }

  XkbStateRec state{};
  unsigned locked = 0;
  if (XkbGetState(r.control, XkbUseCoreKbd, &state) == Success) {
    locked = state.locked_mods & (skills::kLockMask | skills::kNumLockMask);
  }
  r.recording = skills::Recording(locked);
  r.clock = skills::EventClock(wall_seconds());

  XRecordRange* range = XRecordAllocRange();
  if (!range) {
    r.log->error("❌ [TidewrightRecorder] Cannot allocate a record range");
    return 1;
  }
  range->device_events.first = KeyPress;
  range->device_events.last = ButtonRelease;
  XRecordClientSpec clients = XRecordAllClients;
  r.context = XRecordCreateContext(r.control, 0, &clients, 1, &range, 1);
  XFree(range);
  if (!r.context) {
    r.log->error("❌ [TidewrightRecorder] Cannot create a record context");
    return 1;
  }
  XSync(r.control, False);

  build_window(r);
  if (!XRecordEnableContextAsync(r.data, r.context, on_record_data,
                                 reinterpret_cast<XPointer>(&r))) {
    r.log->error("❌ [TidewrightRecorder] Cannot start recording");
    return 1;
  }
  // The descriptor wakes us for new data; the timer catches data Xlib already buffered.
  g_unix_fd_add(ConnectionNumber(r.data), G_IO_IN, on_data_readable, &r);
  g_timeout_add(50, process_replies, &r);
  g_unix_signal_add(SIGINT, on_signal, &r);
  g_unix_signal_add(SIGTERM, on_signal, &r);

  gtk_main();

  XRecordDisableContext(r.control, r.context);
  XRecordFreeContext(r.control, r.context);
  XSync(r.control, False);
  if (r.cancelled) {
    r.log->warn("⚠️ [TidewrightRecorder] Recording cancelled; nothing written");
    return 1;
  }
  const auto& events = r.recording.events();
  std::error_code cwd_error;
  auto cwd = std::filesystem::current_path(cwd_error);
  std::string error = cwd_error ? cwd_error.message() : skills::save_recording(cwd, events);
  if (!error.empty()) {
    r.log->error("❌ [TidewrightRecorder] Cannot write vdrive/recording.json: {}", error);
    return 1;
  }
  std::cout << "✅ Recording saved to vdrive/recording.json (" << events.size() << " events)"
            << std::endl;
  return 0;
}
