/*
 * Finds, reads, clicks and closes windows of an X11 desktop through xcb, which is loaded at run
 * time. The public window calls lock the mutex and get the connection from LiveLocked, which opens
 * it on first use and gives null once it could not be opened or has broken; they then return an
 * empty result or do nothing. Connection wraps the requests that wait for a reply and frees what
 * xcb allocates. Where a window manager keeps the EWMH properties they are used first, with plain
 * X requests as the fallback.
 */
#include "backends/linux/x11_desktop.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/shared_library.h"

namespace tamblin::platform {

namespace {

// Windows below a top-level one that a child search looks through, at most.
constexpr int kMaxChildDepth = 8;

// Latin-1 codes equal the first 256 Unicode code points, so a byte from 0x80 up becomes two UTF-8
// bytes. For 0xE9 these are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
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

// Compares without regard to case. The form of std::equal with both ends returns false for
// different lengths instead of reading past the shorter text. The casts matter because tolower is
// undefined for negative char values.
bool SameClass(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Some clients count the terminating zero in the length of a text property. Left in place, such a
// title would never equal the same text without it.
std::string WithoutTrailingZeros(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// The calls of xcb and its EWMH and ICCCM helpers, loaded at the first connection: a
// command that never closes the desktop's windows does not load them (and the four
// libraries they bring) at start.
struct Xcb {
  // The function pointers below lead into these three libraries, so they have to stay loaded while
  // a connection exists.
  std::unique_ptr<SharedLibrary> Core, Ewmh, Icccm;
  decltype(&xcb_connect) Connect = nullptr;
  decltype(&xcb_connection_has_error) ConnectionHasError = nullptr;
  decltype(&xcb_disconnect) Disconnect = nullptr;
  decltype(&xcb_flush) Flush = nullptr;
  decltype(&xcb_get_geometry) GetGeometry = nullptr;
  decltype(&xcb_get_geometry_reply) GetGeometryReply = nullptr;
  decltype(&xcb_get_input_focus) GetInputFocus = nullptr;
  decltype(&xcb_get_input_focus_reply) GetInputFocusReply = nullptr;
  decltype(&xcb_get_setup) GetSetup = nullptr;
  decltype(&xcb_intern_atom) InternAtom = nullptr;
  decltype(&xcb_intern_atom_reply) InternAtomReply = nullptr;
  decltype(&xcb_poll_for_event) PollForEvent = nullptr;
  decltype(&xcb_query_tree) QueryTree = nullptr;
  decltype(&xcb_query_tree_children) QueryTreeChildren = nullptr;
  decltype(&xcb_query_tree_children_length) QueryTreeChildrenLength = nullptr;
  decltype(&xcb_query_tree_reply) QueryTreeReply = nullptr;
  decltype(&xcb_screen_next) ScreenNext = nullptr;
  decltype(&xcb_send_event) SendEvent = nullptr;
  decltype(&xcb_setup_roots_iterator) SetupRootsIterator = nullptr;
  decltype(&xcb_ewmh_init_atoms) EwmhInitAtoms = nullptr;
  decltype(&xcb_ewmh_init_atoms_replies) EwmhInitAtomsReplies = nullptr;
  decltype(&xcb_ewmh_get_active_window) EwmhGetActiveWindow = nullptr;
  decltype(&xcb_ewmh_get_window_reply) EwmhGetWindowReply = nullptr;
  decltype(&xcb_ewmh_get_client_list) EwmhGetClientList = nullptr;
  decltype(&xcb_ewmh_get_windows_reply) EwmhGetWindowsReply = nullptr;
  decltype(&xcb_ewmh_get_windows_reply_wipe) EwmhGetWindowsReplyWipe = nullptr;
  decltype(&xcb_ewmh_get_supported) EwmhGetSupported = nullptr;
  decltype(&xcb_ewmh_get_atoms_reply) EwmhGetAtomsReply = nullptr;
  decltype(&xcb_ewmh_get_atoms_reply_wipe) EwmhGetAtomsReplyWipe = nullptr;
  decltype(&xcb_ewmh_get_wm_name) EwmhGetWmName = nullptr;
  decltype(&xcb_ewmh_get_utf8_strings_reply) EwmhGetUtf8StringsReply = nullptr;
  decltype(&xcb_ewmh_get_utf8_strings_reply_wipe) EwmhGetUtf8StringsReplyWipe = nullptr;
  decltype(&xcb_ewmh_request_close_window) EwmhRequestCloseWindow = nullptr;
  decltype(&xcb_icccm_get_text_property_reply_wipe) IcccmGetTextPropertyReplyWipe = nullptr;
  decltype(&xcb_icccm_get_wm_class) IcccmGetWmClass = nullptr;
  decltype(&xcb_icccm_get_wm_class_reply) IcccmGetWmClassReply = nullptr;
  decltype(&xcb_icccm_get_wm_class_reply_wipe) IcccmGetWmClassReplyWipe = nullptr;
  decltype(&xcb_icccm_get_wm_name) IcccmGetWmName = nullptr;
  decltype(&xcb_icccm_get_wm_name_reply) IcccmGetWmNameReply = nullptr;
  decltype(&xcb_icccm_get_wm_protocols) IcccmGetWmProtocols = nullptr;
  decltype(&xcb_icccm_get_wm_protocols_reply) IcccmGetWmProtocolsReply = nullptr;
  decltype(&xcb_icccm_get_wm_protocols_reply_wipe) IcccmGetWmProtocolsReplyWipe = nullptr;
};

// Opens the libraries in order and then resolves each function, stopping at the first failure. On
// false the table is only partly filled and must not be used. A function added to Xcb needs its
// line here too, or its pointer stays null.
bool LoadXcbCalls(Xcb& calls, std::string* error) {
  Xcb* xcb = &calls;
  if (!(xcb->Core = SharedLibrary::Open("libxcb.so.1", error)) ||
      !(xcb->Ewmh = SharedLibrary::Open("libxcb-ewmh.so.2", error)) ||
      !(xcb->Icccm = SharedLibrary::Open("libxcb-icccm.so.4", error))) {
    return false;
  }
  return xcb->Core->Resolve("xcb_connect", &xcb->Connect, error) &&
         xcb->Core->Resolve("xcb_connection_has_error", &xcb->ConnectionHasError, error) &&
         xcb->Core->Resolve("xcb_disconnect", &xcb->Disconnect, error) &&
         xcb->Core->Resolve("xcb_flush", &xcb->Flush, error) &&
         xcb->Core->Resolve("xcb_get_geometry", &xcb->GetGeometry, error) &&
         xcb->Core->Resolve("xcb_get_geometry_reply", &xcb->GetGeometryReply, error) &&
         xcb->Core->Resolve("xcb_get_input_focus", &xcb->GetInputFocus, error) &&
         xcb->Core->Resolve("xcb_get_input_focus_reply", &xcb->GetInputFocusReply, error) &&
         xcb->Core->Resolve("xcb_get_setup", &xcb->GetSetup, error) &&
         xcb->Core->Resolve("xcb_intern_atom", &xcb->InternAtom, error) &&
         xcb->Core->Resolve("xcb_intern_atom_reply", &xcb->InternAtomReply, error) &&
         xcb->Core->Resolve("xcb_poll_for_event", &xcb->PollForEvent, error) &&
         xcb->Core->Resolve("xcb_query_tree", &xcb->QueryTree, error) &&
         xcb->Core->Resolve("xcb_query_tree_children", &xcb->QueryTreeChildren, error) &&
         xcb->Core->Resolve("xcb_query_tree_children_length", &xcb->QueryTreeChildrenLength,
                            error) &&
         xcb->Core->Resolve("xcb_query_tree_reply", &xcb->QueryTreeReply, error) &&
         xcb->Core->Resolve("xcb_screen_next", &xcb->ScreenNext, error) &&
         xcb->Core->Resolve("xcb_send_event", &xcb->SendEvent, error) &&
         xcb->Core->Resolve("xcb_setup_roots_iterator", &xcb->SetupRootsIterator, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_init_atoms", &xcb->EwmhInitAtoms, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_init_atoms_replies", &xcb->EwmhInitAtomsReplies, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_active_window", &xcb->EwmhGetActiveWindow, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_window_reply", &xcb->EwmhGetWindowReply, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_client_list", &xcb->EwmhGetClientList, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_windows_reply", &xcb->EwmhGetWindowsReply, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_windows_reply_wipe", &xcb->EwmhGetWindowsReplyWipe,
                            error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_supported", &xcb->EwmhGetSupported, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_atoms_reply", &xcb->EwmhGetAtomsReply, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_atoms_reply_wipe", &xcb->EwmhGetAtomsReplyWipe, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_wm_name", &xcb->EwmhGetWmName, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_utf8_strings_reply", &xcb->EwmhGetUtf8StringsReply,
                            error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_get_utf8_strings_reply_wipe",
                            &xcb->EwmhGetUtf8StringsReplyWipe, error) &&
         xcb->Ewmh->Resolve("xcb_ewmh_request_close_window", &xcb->EwmhRequestCloseWindow, error) &&
         xcb->Icccm->Resolve("xcb_icccm_get_text_property_reply_wipe",
                             &xcb->IcccmGetTextPropertyReplyWipe, error) &&
         xcb->Icccm->Resolve("xcb_icccm_get_wm_class", &xcb->IcccmGetWmClass, error) &&
         xcb->Icccm->Resolve("xcb_icccm_get_wm_class_reply", &xcb->IcccmGetWmClassReply, error) &&
         xcb->Icccm->Resolve("xcb_icccm_get_wm_class_reply_wipe", &xcb->IcccmGetWmClassReplyWipe,
                             error) &&
         xcb->Icccm->Resolve("xcb_icccm_get_wm_name", &xcb->IcccmGetWmName, error) &&
         xcb->Icccm->Resolve("xcb_icccm_get_wm_name_reply", &xcb->IcccmGetWmNameReply, error) &&
         xcb->Icccm->Resolve("xcb_icccm_get_wm_protocols", &xcb->IcccmGetWmProtocols, error) &&
         xcb->Icccm->Resolve("xcb_icccm_get_wm_protocols_reply", &xcb->IcccmGetWmProtocolsReply,
                             error) &&
         xcb->Icccm->Resolve("xcb_icccm_get_wm_protocols_reply_wipe",
                             &xcb->IcccmGetWmProtocolsReplyWipe, error);
}

// A connection closed at exit still makes its calls.
const Xcb* LoadXcb(std::string* error) {
  static LoadedOnce<Xcb> loaded;
  return loaded.Get(LoadXcbCalls, error);
}

}  // namespace

// One open X connection with the atoms and the screen found for it. Its methods do no locking of
// their own; X11Desktop calls them with its mutex held. The lookups send a request and wait for
// the answer, so each costs at least one round trip to the X server. A window may vanish at any
// moment, which is why a missing reply is an ordinary result here and not a failure.
struct X11Desktop::Connection {
  const Xcb* Lib = nullptr;
  xcb_connection_t* C = nullptr;
  xcb_ewmh_connection_t Ewmh{};
  // False when the EWMH atoms could not be set up; Ewmh must not be passed to the library then.
  bool EwmhReady = false;
  int Screen = 0;
  // Root window of the chosen screen; its direct children are the top-level windows as the X
  // server sees them.
  xcb_window_t Root = 0;
  xcb_atom_t WmProtocols = 0;
  xcb_atom_t WmDeleteWindow = 0;

  ~Connection() {
    // This helper is an inline function of the xcb header that frees memory, which is why the Xcb
    // table has no entry for it.
    if (EwmhReady) xcb_ewmh_connection_wipe(&Ewmh);
    // xcb_connect returns an object even when it fails, and that object needs the disconnect as
    // well. The early returns in LiveLocked rely on this.
    if (C) Lib->Disconnect(C);
  }

  // Errors of requests without replies come as events; nobody reads them but here.
  void DropEvents() const {
    while (xcb_generic_event_t* e = Lib->PollForEvent(C)) std::free(e);
  }

  // The 0 asks the server to create the name if it is not known yet, so a result of 0 means that
  // the request failed.
  xcb_atom_t Atom(const char* name) const {
    xcb_intern_atom_cookie_t cookie =
        Lib->InternAtom(C, 0, static_cast<uint16_t>(std::strlen(name)), name);
    xcb_generic_error_t* error = nullptr;
    // A failed request gives a null reply and an allocated error. Both are freed without a test,
    // because free accepts null.
    xcb_intern_atom_reply_t* reply = Lib->InternAtomReply(C, cookie, &error);
    std::free(error);
    xcb_atom_t atom = reply ? reply->atom : 0;
    std::free(reply);
    return atom;
  }

  // The direct children of a window, from the bottom of the stacking order to the top. Empty for a
  // window without children and also for one that no longer exists.
  std::vector<xcb_window_t> Children(xcb_window_t window) const {
    xcb_generic_error_t* error = nullptr;
    xcb_query_tree_reply_t* reply = Lib->QueryTreeReply(C, Lib->QueryTree(C, window), &error);
    std::free(error);
    std::vector<xcb_window_t> out;
    if (reply) {
      // The array lies inside the reply, so it is copied before the reply is freed.
      xcb_window_t* children = Lib->QueryTreeChildren(reply);
      out.assign(children, children + Lib->QueryTreeChildrenLength(reply));
    }
    std::free(reply);
    return out;
  }

  // Gives 0 for a window that is gone and also for the root window, which has no parent.
  xcb_window_t Parent(xcb_window_t window) const {
    xcb_generic_error_t* error = nullptr;
    xcb_query_tree_reply_t* reply = Lib->QueryTreeReply(C, Lib->QueryTree(C, window), &error);
    std::free(error);
    xcb_window_t parent = reply ? reply->parent : 0;
    std::free(reply);
    return parent;
  }

  // Reads _NET_WM_NAME, which is UTF-8, and falls back to the older WM_NAME when that is missing
  // or empty. An empty result means no title, or no such window.
  std::string Title(xcb_window_t window) {
    xcb_generic_error_t* error = nullptr;
    xcb_ewmh_get_utf8_strings_reply_t name{};
    if (EwmhReady &&
        Lib->EwmhGetUtf8StringsReply(&Ewmh, Lib->EwmhGetWmName(&Ewmh, window), &name, &error)) {
      // The text in the reply has no terminating zero, so the string is built from pointer and
      // length.
      std::string title(name.strings, name.strings_len);
      Lib->EwmhGetUtf8StringsReplyWipe(&name);
      if (!title.empty()) return WithoutTrailingZeros(std::move(title));
    }
    std::free(error);
    // Cleared so that the second request does not start with a pointer that has just been freed.
    error = nullptr;
    xcb_icccm_get_text_property_reply_t text{};
    if (!Lib->IcccmGetWmNameReply(C, Lib->IcccmGetWmName(C, window), &text, &error)) {
      std::free(error);
      return {};
    }
    // STRING is Latin-1; UTF8_STRING and anything else are taken as they come.
    std::string title = text.encoding == XCB_ATOM_STRING ? Latin1ToUtf8(text.name, text.name_len)
                                                         : std::string(text.name, text.name_len);
    Lib->IcccmGetTextPropertyReplyWipe(&text);
    return WithoutTrailingZeros(std::move(title));
  }

  // WM_CLASS holds two names, instance and class, and a match with either will do. With "xterm"
  // and "XTerm" stored, a search for "XTERM" succeeds through SameClass.
  bool HasClass(xcb_window_t window, std::string_view window_class) {
    xcb_generic_error_t* error = nullptr;
    xcb_icccm_get_wm_class_reply_t reply{};
    if (!Lib->IcccmGetWmClassReply(C, Lib->IcccmGetWmClass(C, window), &reply, &error)) {
      std::free(error);
      return false;
    }
    bool same = (reply.class_name && SameClass(reply.class_name, window_class)) ||
                (reply.instance_name && SameClass(reply.instance_name, window_class));
    Lib->IcccmGetWmClassReplyWipe(&reply);
    return same;
  }

  // The window manager's list of its clients; nullopt where no window manager keeps one.
  std::optional<std::vector<xcb_window_t>> ClientList() {
    if (!EwmhReady) return std::nullopt;
    xcb_generic_error_t* error = nullptr;
    xcb_ewmh_get_windows_reply_t clients{};
    // The inner call sends the request and the outer one waits for its reply. A manager that does
    // not set _NET_CLIENT_LIST makes this fail, which leads to nullopt and not to an empty list.
    if (!Lib->EwmhGetWindowsReply(&Ewmh, Lib->EwmhGetClientList(&Ewmh, Screen), &clients, &error)) {
      std::free(error);
      return std::nullopt;
    }
    std::vector<xcb_window_t> out(clients.windows, clients.windows + clients.windows_len);
    Lib->EwmhGetWindowsReplyWipe(&clients);
    return out;
  }

  // Looks for the atom in _NET_SUPPORTED, where a window manager names the EWMH features it
  // handles. No such property counts as no support.
  bool ManagerSupports(xcb_atom_t atom) {
    if (!EwmhReady) return false;
    xcb_generic_error_t* error = nullptr;
    xcb_ewmh_get_atoms_reply_t supported{};
    if (!Lib->EwmhGetAtomsReply(&Ewmh, Lib->EwmhGetSupported(&Ewmh, Screen), &supported, &error)) {
      std::free(error);
      return false;
    }
    bool found = std::find(supported.atoms, supported.atoms + supported.atoms_len, atom) !=
                 supported.atoms + supported.atoms_len;
    Lib->EwmhGetAtomsReplyWipe(&supported);
    return found;
  }

  // Tells whether the window's owner has put WM_DELETE_WINDOW in WM_PROTOCOLS, that is, whether it
  // takes a message asking it to close.
  bool OffersDelete(xcb_window_t window) {
    xcb_generic_error_t* error = nullptr;
    xcb_icccm_get_wm_protocols_reply_t protocols{};
    if (!Lib->IcccmGetWmProtocolsReply(C, Lib->IcccmGetWmProtocols(C, window, WmProtocols),
                                       &protocols, &error)) {
      std::free(error);
      return false;
    }
    bool found = std::find(protocols.atoms, protocols.atoms + protocols.atoms_len,
                           WmDeleteWindow) != protocols.atoms + protocols.atoms_len;
    Lib->IcccmGetWmProtocolsReplyWipe(&protocols);
    return found;
  }
};

// Only stores its arguments. The X display is first contacted by the first call that goes through
// LiveLocked.
X11Desktop::X11Desktop(Log log, std::string display)
    : log_(std::move(log)), display_(std::move(display)) {}

// Defined here, where Connection is a complete type, because destroying connection_ needs its
// destructor.
X11Desktop::~X11Desktop() = default;

// Not a passive query: the first call may load the libraries, open the connection and write a log
// message.
bool X11Desktop::Connected() {
  std::lock_guard lock(mutex_);
  return LiveLocked() != nullptr;
}

// The caller holds mutex_, and the pointer is good only while it does, since a later call may
// destroy the connection. There is one attempt to connect in the object's life: after a failure or
// a break the result stays null.
X11Desktop::Connection* X11Desktop::LiveLocked() {
  if (connection_) {
    if (connection_->Lib->ConnectionHasError(connection_->C) == 0) {
      // Keeps the event queue from growing, as each public call passes here before its own
      // requests.
      connection_->DropEvents();
      return connection_.get();
    }
    // xcb does not recover a connection once it reports an error, so it is given up. tried_ is
    // still true, which rules out a second connection.
    connection_.reset();
    if (!broken_said_ && log_) {
      log_(
          "desktop: the connection to the X display broke; the desktop's windows are no "
          "longer closed");
    }
    broken_said_ = true;
    return nullptr;
  }
  if (tried_) return nullptr;
  // Set before the attempt, so each of the failure paths below is taken, and logged, only once.
  tried_ = true;
  std::string name = display_;
  // A display given to the constructor wins; the environment is asked only when that is empty.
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
  std::string why;
  const Xcb* xcb = LoadXcb(&why);
  if (!xcb) {
    say(why);
    return nullptr;
  }
  auto conn = std::make_unique<Connection>();
  conn->Lib = xcb;
  // Also sets Screen to the number in the display name: ":0.1" gives 1, and a name without one
  // gives 0.
  conn->C = conn->Lib->Connect(name.c_str(), &conn->Screen);
  if (conn->Lib->ConnectionHasError(conn->C) != 0) {
    // The unique_ptr destroys the Connection on this return, which also releases the failed xcb
    // object.
    say("cannot connect to the X display " + name);
    return nullptr;
  }
  xcb_screen_iterator_t it = conn->Lib->SetupRootsIterator(conn->Lib->GetSetup(conn->C));
  // The screens can only be walked one by one, and rem counts those left. On a server with one
  // screen, Screen 1 takes one step, rem falls to 0 and the test below refuses it.
  for (int i = 0; i < conn->Screen && it.rem > 0; ++i) conn->Lib->ScreenNext(&it);
  if (it.rem == 0) {
    say("the X display " + name + " has no such screen");
    return nullptr;
  }
  conn->Root = it.data->root;
  // Sends the requests for the EWMH atoms; the next call collects the replies and frees the
  // cookies. A failure does not end the connection: EwmhReady stays false and the plain X paths
  // take over.
  xcb_intern_atom_cookie_t* cookies = conn->Lib->EwmhInitAtoms(conn->C, &conn->Ewmh);
  xcb_generic_error_t* error = nullptr;
  conn->EwmhReady = conn->Lib->EwmhInitAtomsReplies(&conn->Ewmh, cookies, &error) != 0;
  std::free(error);
  conn->WmProtocols = conn->Atom("WM_PROTOCOLS");
  conn->WmDeleteWindow = conn->Atom("WM_DELETE_WINDOW");
  // Stored only when complete, so a half-built connection is never visible to a later call.
  connection_ = std::move(conn);
  return connection_.get();
}

// Asks the window manager first and falls back to the input focus only when it gives no answer.
std::optional<WindowId> X11Desktop::ForegroundWindow() {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return std::nullopt;
  if (x->EwmhReady) {
    xcb_generic_error_t* error = nullptr;
    xcb_window_t active = 0;
    if (x->Lib->EwmhGetWindowReply(&x->Ewmh, x->Lib->EwmhGetActiveWindow(&x->Ewmh, x->Screen),
                                   &active, &error)) {
      // The manager has answered that no window is active. That is a result, so the input focus is
      // not consulted.
      if (active == 0) return std::nullopt;
      return active;
    }
    std::free(error);
  }
  // No window manager keeps the active window: the input focus, up to its top-level window.
  xcb_generic_error_t* error = nullptr;
  xcb_get_input_focus_reply_t* focus =
      x->Lib->GetInputFocusReply(x->C, x->Lib->GetInputFocus(x->C), &error);
  std::free(error);
  xcb_window_t window = focus ? focus->focus : 0;
  std::free(focus);
  // The focus can be no window, the special value for following the pointer, or the root itself;
  // none of these belongs to a top-level window.
  if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == x->Root) {
    return std::nullopt;
  }
  // The focus is often on an inner window. With an entry field in a dialog, the first step moves
  // from the field to the dialog, and the second finds the root as its parent and returns the
  // dialog. A window that vanishes on the way gives parent 0 and ends the search.
  for (int depth = 0; depth < kMaxChildDepth; ++depth) {
    xcb_window_t parent = x->Parent(window);
    if (parent == 0) return std::nullopt;
    if (parent == x->Root) return window;
    window = parent;
  }
  // Still not below the root after kMaxChildDepth steps: no window is reported rather than an
  // inner one.
  return std::nullopt;
}

std::string X11Desktop::WindowTitle(WindowId window) {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return {};
  return x->Title(static_cast<xcb_window_t>(window));
}

// Returns the first window whose title equals the given one exactly, case included.
std::optional<WindowId> X11Desktop::FindTopLevel(std::string_view title) {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return std::nullopt;
  std::optional<std::vector<xcb_window_t>> clients = x->ClientList();
  // The root's children serve only when there is no client list. An empty list from the manager is
  // taken as it is and finds nothing.
  std::vector<xcb_window_t> windows = clients ? std::move(*clients) : x->Children(x->Root);
  for (xcb_window_t w : windows) {
    if (x->Title(w) == title) return w;
  }
  return std::nullopt;
}

// Searches the windows below `parent` level by level, so a match nearer to it wins over a deeper
// one. The parent itself is not tested. The class is compared without regard to case, the caption
// exactly.
std::optional<WindowId> X11Desktop::FindChild(WindowId parent, std::string_view window_class,
                                              std::string_view caption) {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return std::nullopt;
  std::vector<xcb_window_t> level = x->Children(static_cast<xcb_window_t>(parent));
  for (int depth = 0; depth < kMaxChildDepth && !level.empty(); ++depth) {
    std::vector<xcb_window_t> next;
    for (xcb_window_t w : level) {
      // The class comes first so that titles, which may take two round trips, are fetched only for
      // windows of that class.
      if (x->HasClass(w, window_class) && x->Title(w) == caption) return w;
      std::vector<xcb_window_t> children = x->Children(w);
      // The children wait in `next` until the whole level has been tested.
      next.insert(next.end(), children.begin(), children.end());
    }
    level = std::move(next);
  }
  return std::nullopt;
}

// Asks for the window to be closed and does not wait: on return it may still be open, and its
// program may refuse. A window that offers neither way is left alone; its client is not killed.
void X11Desktop::Close(WindowId window) {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return;
  auto w = static_cast<xcb_window_t>(window);
  // Without EWMH the atom is still zero from the initialiser, but ManagerSupports then returns
  // false before it looks at it.
  if (x->ManagerSupports(x->Ewmh._NET_CLOSE_WINDOW)) {
    // The request goes to the window manager through the root window. The source type marks it as
    // coming from a tool acting for the user, such as a pager, and not from the window's own
    // application.
    x->Lib->EwmhRequestCloseWindow(&x->Ewmh, x->Screen, w, XCB_CURRENT_TIME,
                                   XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
  } else if (x->OffersDelete(w)) {
    // The ICCCM form of the request: a WM_PROTOCOLS message whose first data word is
    // WM_DELETE_WINDOW and whose second is the time. Format 32 says that the data are 32-bit
    // words.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = w;
    event.type = x->WmProtocols;
    event.data.data32[0] = x->WmDeleteWindow;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window. xcb copies the 32 bytes, so a local variable will do.
    x->Lib->SendEvent(x->C, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }
  // xcb only queues requests, and nothing here waits for a reply that would push them out. Without
  // the flush the message could stay in the buffer.
  x->Lib->Flush(x->C);
}

// Sends the window a press and a release of the left button at its centre. The pointer does not
// move, and the events carry the mark of SendEvent, which a program can see and may ignore.
void X11Desktop::Click(WindowId window) {
  std::lock_guard lock(mutex_);
  Connection* x = LiveLocked();
  if (!x) return;
  auto w = static_cast<xcb_window_t>(window);
  xcb_generic_error_t* error = nullptr;
  xcb_get_geometry_reply_t* geometry =
      x->Lib->GetGeometryReply(x->C, x->Lib->GetGeometry(x->C, w), &error);
  std::free(error);
  // Without a size there is no centre to click; the usual cause is a window that has already
  // closed.
  if (!geometry) return;
  xcb_button_press_event_t event{};
  event.detail = XCB_BUTTON_INDEX_1;
  event.time = XCB_CURRENT_TIME;
  event.root = x->Root;
  event.event = w;
  event.child = XCB_NONE;
  // Relative to the window's own corner: one of 80 by 24 pixels is clicked at 40, 12.
  event.event_x = static_cast<int16_t>(geometry->width / 2);
  event.event_y = static_cast<int16_t>(geometry->height / 2);
  event.same_screen = 1;
  std::free(geometry);
  event.response_type = XCB_BUTTON_PRESS;
  // The mask picks the receivers: clients that asked for button presses on this window. The 0
  // keeps the event from passing on to parent windows.
  x->Lib->SendEvent(x->C, 0, w, XCB_EVENT_MASK_BUTTON_PRESS, reinterpret_cast<const char*>(&event));
  event.response_type = XCB_BUTTON_RELEASE;
  // The state describes the buttons just before the event, so the press carries none and the
  // release shows button 1 as held.
  event.state = XCB_BUTTON_MASK_1;
  x->Lib->SendEvent(x->C, 0, w, XCB_EVENT_MASK_BUTTON_RELEASE,
                    reinterpret_cast<const char*>(&event));
  // Sends both events out together; no reply is awaited here either.
  x->Lib->Flush(x->C);
}

}  // namespace tamblin::platform
