/*
 * Finds, names, closes and clicks the windows of other programs over one XCB connection. The
 * public calls take the mutex and go through LiveLocked, which connects on first use and gives
 * null when there is no display or the connection broke; the caller then returns an empty result
 * or does nothing. Connection wraps the X requests and prefers what the window manager publishes
 * through EWMH, with ICCCM properties and the core protocol as fallback. A failed or broken
 * connection is final for the object: it does not connect again.
 */
#include "platform/linux/x11_desktop.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace tamblin::platform {

namespace {

// Windows below a top-level one that a child search looks through, at most.
constexpr int kMaxChildDepth = 8;

// Latin-1 bytes equal their Unicode code points, so those from 0x80 up become two UTF-8 bytes:
// 0xE9 gives 0xC3 0xA9.
std::string Latin1ToUtf8(const char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Compares without regard to ASCII case; different lengths are unequal. The casts matter because
// tolower is undefined for negative char values.
bool SameClass(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A property's length may count a closing NUL, which would make an equality test against a plain
// title fail.
std::string WithoutTrailingZeros(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace

// Owns the XCB connection and what was looked up on it at the start. The methods free each reply
// and error they receive and turn a failed request, such as one for a window that has gone, into
// an empty, zero or false result.
struct X11Desktop::Connection {
  xcb_connection_t* C = nullptr;
  xcb_ewmh_connection_t Ewmh{};
  // True once the EWMH atoms were fetched; the methods make no EWMH request without it.
  bool EwmhReady = false;
  // The screen's index from the display name: ":0.1" gives 1.
  int Screen = 0;
  xcb_window_t Root = 0;
  xcb_atom_t WmProtocols = 0;
  xcb_atom_t WmDeleteWindow = 0;

  ~Connection() {
    if (EwmhReady) xcb_ewmh_connection_wipe(&Ewmh);
    // xcb_connect returns an object even when it fails, and that one has to be released here too.
    if (C) xcb_disconnect(C);
  }

  // Errors of requests without replies come as events; nobody reads them but here.
  void DropEvents() const {
    while (xcb_generic_event_t* e = xcb_poll_for_event(C)) std::free(e);
  }

  // The 0 for only_if_exists makes the server create an unknown name, so a result of 0 means that
  // the request failed.
  xcb_atom_t Atom(const char* name) const {
    xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(C, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_generic_error_t* error = nullptr;
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(C, cookie, &error);
    std::free(error);
    xcb_atom_t atom = reply ? reply->atom : 0;
    std::free(reply);
    return atom;
  }

  std::vector<xcb_window_t> Children(xcb_window_t window) const {
    xcb_generic_error_t* error = nullptr;
    xcb_query_tree_reply_t* reply = xcb_query_tree_reply(C, xcb_query_tree(C, window), &error);
    std::free(error);
    std::vector<xcb_window_t> out;
    if (reply) {
      xcb_window_t* children = xcb_query_tree_children(reply);
      out.assign(children, children + xcb_query_tree_children_length(reply));
    }
    std::free(reply);
    return out;
  }

  // Gives 0 for the root window, which has no parent, as well as for a failed request.
  xcb_window_t Parent(xcb_window_t window) const {
    xcb_generic_error_t* error = nullptr;
    xcb_query_tree_reply_t* reply = xcb_query_tree_reply(C, xcb_query_tree(C, window), &error);
    std::free(error);
    xcb_window_t parent = reply ? reply->parent : 0;
    std::free(reply);
    return parent;
  }

  // Tries the EWMH name first, which is UTF-8, and falls back to the older WM_NAME when that is
  // missing or empty.
  std::string Title(xcb_window_t window) {
    xcb_generic_error_t* error = nullptr;
    xcb_ewmh_get_utf8_strings_reply_t name{};
    if (EwmhReady &&
        xcb_ewmh_get_wm_name_reply(&Ewmh, xcb_ewmh_get_wm_name(&Ewmh, window), &name, &error)) {
      std::string title(name.strings, name.strings_len);
      xcb_ewmh_get_utf8_strings_reply_wipe(&name);
      if (!title.empty()) return WithoutTrailingZeros(std::move(title));
    }
    std::free(error);
    // Cleared so that the pointer just freed cannot be freed a second time if the next call leaves
    // it untouched.
    error = nullptr;
    xcb_icccm_get_text_property_reply_t text{};
    if (!xcb_icccm_get_wm_name_reply(C, xcb_icccm_get_wm_name(C, window), &text, &error)) {
      std::free(error);
      return {};
    }
    // STRING is Latin-1; UTF8_STRING and anything else are taken as they come.
    std::string title = text.encoding == XCB_ATOM_STRING ? Latin1ToUtf8(text.name, text.name_len)
                                                         : std::string(text.name, text.name_len);
    xcb_icccm_get_text_property_reply_wipe(&text);
    return WithoutTrailingZeros(std::move(title));
  }

  // WM_CLASS holds an instance name and a class name; a match on either one is enough.
  bool HasClass(xcb_window_t window, std::string_view window_class) {
    xcb_generic_error_t* error = nullptr;
    xcb_icccm_get_wm_class_reply_t reply{};
    if (!xcb_icccm_get_wm_class_reply(C, xcb_icccm_get_wm_class(C, window), &reply, &error)) {
      std::free(error);
      return false;
    }
    bool same = (reply.class_name && SameClass(reply.class_name, window_class)) ||
                (reply.instance_name && SameClass(reply.instance_name, window_class));
    xcb_icccm_get_wm_class_reply_wipe(&reply);
    return same;
  }

  // The window manager's list of its clients; nullopt where no window manager keeps one.
  std::optional<std::vector<xcb_window_t>> ClientList() {
    if (!EwmhReady) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    xcb_ewmh_get_windows_reply_t clients{};
    if (!xcb_ewmh_get_client_list_reply(&Ewmh, xcb_ewmh_get_client_list(&Ewmh, Screen), &clients,
                                        &error)) {
      std::free(error);
      return std::nullopt;
    }
    // Copied out, since the wipe frees the reply that the array lies in.
    std::vector<xcb_window_t> out(clients.windows, clients.windows + clients.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&clients);
    return out;
  }

  // Looks the atom up in the list of features that the window manager publishes; without a manager
  // that answers, nothing counts as supported.
  bool ManagerSupports(xcb_atom_t atom) {
    if (!EwmhReady) return false;
    xcb_generic_error_t* error = nullptr;
    xcb_ewmh_get_atoms_reply_t supported{};
    if (!xcb_ewmh_get_supported_reply(&Ewmh, xcb_ewmh_get_supported(&Ewmh, Screen), &supported,
                                      &error)) {
      std::free(error);
      return false;
    }
    bool found = std::find(supported.atoms, supported.atoms + supported.atoms_len, atom) !=
                 supported.atoms + supported.atoms_len;
    xcb_ewmh_get_atoms_reply_wipe(&supported);
    return found;
  }

  // True when the window lists WM_DELETE_WINDOW among its protocols, which is how a client says
  // that it handles a polite request to close.
  bool OffersDelete(xcb_window_t window) {
    xcb_generic_error_t* error = nullptr;
    xcb_icccm_get_wm_protocols_reply_t protocols{};
    if (!xcb_icccm_get_wm_protocols_reply(C, xcb_icccm_get_wm_protocols(C, window, WmProtocols),
                                          &protocols, &error)) {
      std::free(error);
      return false;
    }
    bool found = std::find(protocols.atoms, protocols.atoms + protocols.atoms_len,
                           WmDeleteWindow) != protocols.atoms + protocols.atoms_len;
    xcb_icccm_get_wm_protocols_reply_wipe(&protocols);
    return found;
  }
};

X11Desktop::X11Desktop(Log log, std::string display)
    : log_(std::move(log)), display_(std::move(display)) {}

X11Desktop::~X11Desktop() = default;

bool X11Desktop::Connected() {
  std::lock_guard lock(mutex_);
  return LiveLocked() != nullptr;
}

// The caller holds mutex_. The pointer stays valid only while it does, as a later call may drop
// the connection.
X11Desktop::Connection* X11Desktop::LiveLocked() {
  if (connection_) {
    if (xcb_connection_has_error(connection_->C) == 0) {
      // Done on each use, so that unread error events do not pile up in the queue.
      connection_->DropEvents();
      return connection_.get();
    }
    connection_.reset();
    if (!broken_said_ && log_) {
      log_(
          "desktop: the connection to the X display broke; the desktop's windows are no "
          "longer closed");
    }
    broken_said_ = true;
    return nullptr;
  }
  // Set by the first attempt and not cleared, so neither a failed connect nor a later break leads
  // to a new try or a repeated message.
  if (tried_) return nullptr;
  tried_ = true;
  std::string name = display_;
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    name = env ? env : "";
  }
  auto say = [this](const std::string& why) {
    if (log_) log_("desktop: cannot close the desktop's windows (" + why + "); drives run on");
  };
  if (name.empty()) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    say(wayland && *wayland ? "a Wayland session without an X display"
                            : "no X display: DISPLAY is not set");
    return nullptr;
  }
  // Kept local until the setup is complete: an early return disconnects through the destructor,
  // and connection_ never holds a half-built one.
  auto conn = std::make_unique<Connection>();
  conn->C = xcb_connect(name.c_str(), &conn->Screen);
  if (xcb_connection_has_error(conn->C) != 0) {
    say("cannot connect to the X display " + name);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn->C));
  // Steps to the chosen screen. With two screens and index 2, rem drops from 2 to 0 and the check
  // below refuses it.
  for (int i = 0; i < conn->Screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    say("the X display " + name + " has no such screen");
    return nullptr;
  }
  conn->Root = it.data->root;
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(conn->C, &conn->Ewmh);
  xcb_generic_error_t* error = nullptr;
  // A failure here is not fatal: the calls go on with their fallbacks.
  conn->EwmhReady = xcb_ewmh_init_atoms_replies(&conn->Ewmh, cookies, &error) != 0;
  std::free(error);
  conn->WmProtocols = conn->Atom("WM_PROTOCOLS");
  conn->WmDeleteWindow = conn->Atom("WM_DELETE_WINDOW");
  connection_ = std::move(conn);
  return connection_.get();
}

std::optional<WindowId> X11Desktop::ForegroundWindow() {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return std::nullopt;
  if (x->EwmhReady) {
    xcb_generic_error_t* error = nullptr;
    xcb_window_t active = 0;
    if (xcb_ewmh_get_active_window_reply(&x->Ewmh, xcb_ewmh_get_active_window(&x->Ewmh, x->Screen),
                                         &active, &error)) {
      // The manager answered that no window is active, so the input focus is not asked.
      if (active == 0) return std::nullopt;
      return active;
    }
    std::free(error);
  }
  // No window manager keeps the active window: the input focus, up to its top-level window.
  xcb_generic_error_t* error = nullptr;
  xcb_get_input_focus_reply_t* focus =
      xcb_get_input_focus_reply(x->C, xcb_get_input_focus(x->C), &error);
  std::free(error);
  xcb_window_t window = focus ? focus->focus : 0;
  std::free(focus);
  // The focus may also be "none" or "follows the pointer", which are special values and not
  // windows.
  if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == x->Root) {
    return std::nullopt;
  }
  // Climbs until the parent is the root. For root > A > B > focus it asks three times and returns
  // A; a chain deeper than the limit gives nothing.
  for (int depth = 0; depth < kMaxChildDepth; ++depth) {
    xcb_window_t parent = x->Parent(window);
    if (parent == 0) return std::nullopt;
    if (parent == x->Root) return window;
    window = parent;
  }
  return std::nullopt;
}

std::string X11Desktop::WindowTitle(WindowId window) {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return {};
  return x->Title(static_cast<xcb_window_t>(window));
}

// The title must match exactly, and the first match in list order wins.
std::optional<WindowId> X11Desktop::FindTopLevel(std::string_view title) {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return std::nullopt;
  std::optional<std::vector<xcb_window_t>> clients = x->ClientList();
  // Without a client list the root's direct children are searched instead.
  std::vector<xcb_window_t> windows = clients ? std::move(*clients) : x->Children(x->Root);
  for (xcb_window_t w : windows) {
    if (x->Title(w) == title) return w;
  }
  return std::nullopt;
}

// Searches level by level, so a match nearer to the parent wins over a deeper one. The parent
// itself is not tested, and class and caption must both match.
std::optional<WindowId> X11Desktop::FindChild(WindowId parent, std::string_view window_class,
                                              std::string_view caption) {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return std::nullopt;
  std::vector<xcb_window_t> level = x->Children(static_cast<xcb_window_t>(parent));
  for (int depth = 0; depth < kMaxChildDepth && !level.empty(); ++depth) {
    std::vector<xcb_window_t> next;
    for (xcb_window_t w : level) {
      if (x->HasClass(w, window_class) && x->Title(w) == caption) return w;
      std::vector<xcb_window_t> children = x->Children(w);
      next.insert(next.end(), children.begin(), children.end());
    }
    level = std::move(next);
  }
  return std::nullopt;
}

// Asks for the close and does not wait for it. A window that neither route can reach is left
// alone, not killed.
void X11Desktop::Close(WindowId window) {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return;
  auto w = static_cast<xcb_window_t>(window);
  // The preferred route: the manager is asked to close the window, with the source type that
  // pagers and similar tools use.
  if (x->ManagerSupports(x->Ewmh._NET_CLOSE_WINDOW)) {
    xcb_ewmh_request_close_window(&x->Ewmh, x->Screen, w, XCB_CURRENT_TIME,
                                  XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
  } else if (x->OffersDelete(w)) {
    // The ICCCM form of the request: the type is WM_PROTOCOLS, the first data word names the
    // protocol and the second carries the time. Sent with an empty event mask, it goes to the
    // client that created the window.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = x->WmProtocols;
    event.data.data32[0] = x->WmDeleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(x->C, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }
  // Requests are only buffered until a flush, and no reply is awaited here that would push them
  // out.
  xcb_flush(x->C);
}

// Sends a button press and release made up for the window's centre; the real pointer does not
// move. A window of 200 by 80 is clicked at 100, 40.
void X11Desktop::Click(WindowId window) {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return;
  auto w = static_cast<xcb_window_t>(window);
  xcb_generic_error_t* error = nullptr;
  xcb_get_geometry_reply_t* geometry =
      xcb_get_geometry_reply(x->C, xcb_get_geometry(x->C, w), &error);
  std::free(error);
  // No geometry means that the window has gone or cannot be asked, so there is nothing to click.
  if (!geometry) return;
  xcb_button_press_event_t event{};
  event.detail = XCB_BUTTON_INDEX_1;
  event.time = XCB_CURRENT_TIME;
  event.root = x->Root;
  event.event = w;
  event.child = XCB_NONE;
  event.event_x = static_cast<int16_t>(geometry->width / 2);
  event.event_y = static_cast<int16_t>(geometry->height / 2);
  event.same_screen = 1;
  std::free(geometry);
  event.response_type = XCB_BUTTON_PRESS;
  xcb_send_event(x->C, 0, w, XCB_EVENT_MASK_BUTTON_PRESS, reinterpret_cast<const char*>(&event));
  event.response_type = XCB_BUTTON_RELEASE;
  // The state tells which buttons were down just before the event: none for the press, button 1
  // for the release.
  event.state = XCB_BUTTON_MASK_1;
  xcb_send_event(x->C, 0, w, XCB_EVENT_MASK_BUTTON_RELEASE, reinterpret_cast<const char*>(&event));
  xcb_flush(x->C);
}

}  // namespace tamblin::platform
