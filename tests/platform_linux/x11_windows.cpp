// Opens X11 windows for the desktop tests and tells what happens to them, a line each on
// stdout: "ready ID..." (the windows in argument order, hexadecimal) once they are mapped,
// "closed TITLE" when a window is asked to close (it then goes), "clicked CAPTION" when a
// button is clicked. Arguments, one window each:
//   top:TITLE            a top-level window titled in _NET_WM_NAME and WM_NAME (UTF-8)
//   latin1:TITLE         a top-level window titled only in WM_NAME, as Latin-1 STRING
//   button:CLASS:CAPTION a child of the last top-level window, of window class CLASS
// Runs until killed or until its display goes.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{0};
  std::free(reply);
  return atom;
}

std::string ToLatin1(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c >= 0xC0 && i + 1 < utf8.size()) {
      out.push_back(
          static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void SetText(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
             const std::string& text) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8,
                      static_cast<uint32_t>(text.size()), text.data());
}

}  // namespace

int main(int argc, char** argv) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "x11_windows: no display\n");
    return 2;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  xcb_screen_t* screen = it.data;
  const xcb_atom_t utf8 = Atom(c, "UTF8_STRING");
  const xcb_atom_t net_wm_name = Atom(c, "_NET_WM_NAME");
  const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t delete_window = Atom(c, "WM_DELETE_WINDOW");

  std::map<xcb_window_t, std::string> names;
  std::vector<xcb_window_t> order;
  xcb_window_t last_top = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::size_t colon = arg.find(':');
    std::string kind = arg.substr(0, colon);
    std::string rest = colon == std::string::npos ? "" : arg.substr(colon + 1);
    const bool button = kind == "button";
    if (button && last_top == 0) return 2;
    xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {
        screen->white_pixel,
        button ? uint32_t{XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE}
               : uint32_t{XCB_EVENT_MASK_STRUCTURE_NOTIFY}};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, button ? last_top : screen->root,
                      static_cast<int16_t>(button ? 10 : 40 * i),
                      static_cast<int16_t>(button ? 10 : 30 * i), button ? 80 : 200,
                      button ? 24 : 120, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    std::string title = rest;
    std::string wm_class("x11_windows\0X11Windows\0", 23);
    if (button) {
      std::size_t sep = rest.find(':');
      std::string cls = rest.substr(0, sep);
      title = rest.substr(sep + 1);
      wm_class = cls + '\0' + cls + '\0';
    }
    if (kind == "latin1") {
      SetText(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, ToLatin1(title));
    } else {
      SetText(c, w, XCB_ATOM_WM_NAME, utf8, title);
      if (!button) SetText(c, w, net_wm_name, utf8, title);
    }
    SetText(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class);
    if (!button) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 1,
                          &delete_window);
      last_top = w;
    }
    xcb_map_window(c, w);
    names[w] = title;
    order.push_back(w);
  }
  xcb_flush(c);
  // Mapped once the server has answered a round trip after the map requests.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("ready");
  for (xcb_window_t w : order) std::printf(" %x", w);
  std::printf("\n");
  std::fflush(stdout);

  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    const uint8_t type = e->response_type & 0x7F;
    if (type == XCB_CLIENT_MESSAGE) {
      auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
      if (m->type == protocols && m->data.data32[0] == delete_window) {
        std::printf("closed %s\n", names[m->window].c_str());
        xcb_destroy_window(c, m->window);
        xcb_flush(c);
      }
    } else if (type == XCB_BUTTON_RELEASE) {
      auto* b = reinterpret_cast<xcb_button_release_event_t*>(e);
      std::printf("clicked %s\n", names[b->event].c_str());
    }
    std::fflush(stdout);
    std::free(e);
  }
  return 0;
}
