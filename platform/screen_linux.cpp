#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "platform/row_bands.hpp"
#include "platform/screen.hpp"

namespace tellune::platform {
namespace {

struct CloseDisplay {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, CloseDisplay>;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbHandle = std::unique_ptr<xcb_connection_t, Disconnect>;

// Frees what Xlib and xcb hand out with malloc.
struct FreeWith {
  void operator()(void* memory) const { std::free(memory); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeWith>;

Result<DisplayHandle> open_display() {
  DisplayHandle display(XOpenDisplay(nullptr));
  if (!display) {
    const char* name = std::getenv("DISPLAY");
    return fail(std::string("cannot open the X display \"") + (name ? name : "") + "\"");
  }
  return display;
}

// One reply of xcb, freed with it.
template <typename Reply>
using XcbReply = Owned<Reply>;

// The text of a request that got no reply: the connection's loss, or the X error.
std::string no_reply(xcb_connection_t* connection, const char* what,
                     const xcb_generic_error_t* error) {
  if (xcb_connection_has_error(connection))
    return "the connection to the X display was lost";
  return std::string("the X server did not give ") + what + " (error " +
         std::to_string(error ? error->error_code : 0) + ")";
}

std::string atom_name(xcb_connection_t* connection, xcb_atom_t atom) {
  XcbReply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
  if (!reply)
    return {};
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// The current mode's size of the first output of a RandR monitor, turned with its CRTC.
std::optional<std::pair<int, int>> mode_size(
    xcb_connection_t* connection, const xcb_randr_get_screen_resources_current_reply_t* resources,
    xcb_randr_monitor_info_t* monitor) {
  if (resources == nullptr || xcb_randr_monitor_info_outputs_length(monitor) < 1)
    return std::nullopt;
  const xcb_randr_output_t output_id = xcb_randr_monitor_info_outputs(monitor)[0];
  XcbReply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
      connection, xcb_randr_get_output_info(connection, output_id, resources->config_timestamp),
      nullptr));
  if (!output || output->crtc == XCB_NONE)
    return std::nullopt;
  XcbReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
      connection, xcb_randr_get_crtc_info(connection, output->crtc, resources->config_timestamp),
      nullptr));
  if (!crtc)
    return std::nullopt;
  const bool turned =
      (crtc->rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources);
  const int mode_count = xcb_randr_get_screen_resources_current_modes_length(resources);
  for (int i = 0; i < mode_count; ++i) {
    if (modes[i].id == crtc->mode) {
      const int width = modes[i].width;
      const int height = modes[i].height;
      return turned ? std::pair{height, width} : std::pair{width, height};
    }
  }
  return std::nullopt;
}

// The monitors of RandR 1.5, which the connection must have announced it speaks.
Result<std::vector<Monitor>> list_monitors(xcb_connection_t* connection, xcb_window_t root) {
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  if (randr == nullptr || !randr->present)
    return fail("the X display has no RandR extension");
  const auto monitors_asked = xcb_randr_get_monitors(connection, root, 1);
  const auto resources_asked = xcb_randr_get_screen_resources_current(connection, root);
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_randr_get_monitors_reply_t> found(
      xcb_randr_get_monitors_reply(connection, monitors_asked, &raw_error));
  Owned<xcb_generic_error_t> error(raw_error);
  XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(connection, resources_asked, nullptr));
  if (!found)
    return fail(no_reply(connection, "its monitors", error.get()));
  std::vector<Monitor> monitors;
  for (auto info = xcb_randr_get_monitors_monitors_iterator(found.get()); info.rem;
       xcb_randr_monitor_info_next(&info)) {
    const auto size = mode_size(connection, resources.get(), info.data);
    monitors.push_back(Monitor{.name = atom_name(connection, info.data->name),
                               .x = info.data->x,
                               .y = info.data->y,
                               .width = info.data->width,
                               .height = info.data->height,
                               .primary = info.data->primary != 0,
                               .mode_width = size ? std::optional(size->first) : std::nullopt,
                               .mode_height = size ? std::optional(size->second) : std::nullopt});
  }
  return monitors;
}

// A connection to $DISPLAY and its default screen. It announces RandR 1.5, without which the
// server does not list monitors.
struct XcbScreen {
  XcbHandle connection;
  xcb_screen_t* screen = nullptr;
};

Result<XcbScreen> connect_screen() {
  int screen_number = 0;
  XcbHandle connection(xcb_connect(nullptr, &screen_number));
  if (xcb_connection_has_error(connection.get())) {
    const char* name = std::getenv("DISPLAY");
    return fail(std::string("cannot open the X display \"") + (name ? name : "") + "\"");
  }
  xcb_screen_t* screen = nullptr;
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; roots.rem; ++i, xcb_screen_next(&roots)) {
    if (i == screen_number)
      screen = roots.data;
  }
  if (screen == nullptr)
    return fail("the X display has no screen");
  const xcb_query_extension_reply_t* randr =
      xcb_get_extension_data(connection.get(), &xcb_randr_id);
  if (randr != nullptr && randr->present) {
    XcbReply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
        connection.get(), xcb_randr_query_version(connection.get(), 1, 5), nullptr));
  }
  return XcbScreen{std::move(connection), screen};
}

// The channel layout of the root window's pixels.
struct PixelFormat {
  int red_shift = 16;
  int green_shift = 8;
  int blue_shift = 0;
  bool swap_bytes = false;
  friend bool operator==(const PixelFormat&, const PixelFormat&) = default;
};

// A shared-memory segment attached on both sides, kept from one capture to the next: the X
// server's first write into a new segment faults it in page by page, which costs many times
// the copy of the pixels itself.
class SharedSegment {
 public:
  // None when the display cannot share memory with this process (a remote or sandboxed server).
  static std::unique_ptr<SharedSegment> attach(xcb_connection_t* connection, std::size_t size) {
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
      return nullptr;
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return nullptr;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(connection);
    Owned<xcb_generic_error_t> error(xcb_request_check(
        connection,
        xcb_shm_attach_checked(connection, segment, static_cast<std::uint32_t>(id), 0)));
    // Once both sides are attached (or one failed), the segment goes when the last detaches,
    // even if this process ends without detaching.
    shmctl(id, IPC_RMID, nullptr);
    if (error || xcb_connection_has_error(connection)) {
      shmdt(memory);
      return nullptr;
    }
    return std::unique_ptr<SharedSegment>(new SharedSegment(connection, segment, memory, size));
  }

  ~SharedSegment() {
    if (!xcb_connection_has_error(connection_)) {
      xcb_shm_detach(connection_, segment_);
      xcb_flush(connection_);
    }
    shmdt(memory_);
  }
  SharedSegment(const SharedSegment&) = delete;
  SharedSegment& operator=(const SharedSegment&) = delete;

  xcb_shm_seg_t id() const { return segment_; }
  const std::uint8_t* pixels() const { return static_cast<const std::uint8_t*>(memory_); }
  std::size_t size() const { return size_; }

 private:
  SharedSegment(xcb_connection_t* connection, xcb_shm_seg_t segment, void* memory, std::size_t size)
      : connection_(connection), segment_(segment), memory_(memory), size_(size) {}

  xcb_connection_t* connection_;
  xcb_shm_seg_t segment_;
  void* memory_;
  std::size_t size_;
};

constexpr unsigned kConversionBands = 4;

// One connection for as many captures as its owner takes. The screen's size is asked at each
// capture, since RandR may change it while the connection lasts.
class XScreen final : public ScreenSource {
 public:
  XScreen(XcbHandle xcb, xcb_screen_t* screen, PixelFormat format)
      : xcb_(std::move(xcb)), screen_(screen), format_(format) {}

  ~XScreen() override {
    // Detached while the connection is still there.
    segment_.reset();
  }

  Result<std::vector<Monitor>> monitors() override {
    return list_monitors(xcb_.get(), screen_->root);
  }

  Result<Picture> capture(const Monitor& monitor, Picture recycled) override {
    Result<Box> box = on_screen(monitor);
    if (!box)
      return fail(box.error());
    if (const SharedSegment* segment = segment_for(byte_size(*box)))
      return capture_shared(*box, *segment, std::move(recycled));
    return capture_copied(*box, std::move(recycled));
  }

  bool connected() const override { return !xcb_connection_has_error(xcb_.get()); }

 private:
  struct Box {
    int x, y, width, height;
  };

  static std::size_t byte_size(const Box& box) {
    return static_cast<std::size_t>(box.width) * static_cast<std::size_t>(box.height) * 4;
  }

  // Only the part of the monitor that lies on the screen can be read; asking for more is an
  // error of the X protocol.
  Result<Box> on_screen(const Monitor& monitor) {
    xcb_connection_t* connection = xcb_.get();
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_get_geometry_reply_t> root(xcb_get_geometry_reply(
        connection, xcb_get_geometry(connection, screen_->root), &raw_error));
    Owned<xcb_generic_error_t> error(raw_error);
    if (!root)
      return fail(no_reply(connection, "the screen's size", error.get()));
    const int left = std::max(monitor.x, 0);
    const int top = std::max(monitor.y, 0);
    const int right = std::min(monitor.x + monitor.width, int{root->width});
    const int bottom = std::min(monitor.y + monitor.height, int{root->height});
    if (right <= left || bottom <= top)
      return fail("the monitor lies outside the screen");
    return Box{left, top, right - left, bottom - top};
  }

  // The kept segment, grown when a capture needs more; none where memory cannot be shared.
  const SharedSegment* segment_for(std::size_t size) {
    if (!shared_memory_)
      return nullptr;
    if (!segment_ || segment_->size() < size) {
      segment_.reset();
      segment_ = SharedSegment::attach(xcb_.get(), size);
      shared_memory_ = segment_ != nullptr;
    }
    return segment_.get();
  }

  // `count` pixels of the screen's format into RGBA.
  void convert(const std::uint8_t* pixels, std::size_t count, std::uint8_t* out) const {
    if (format_ == PixelFormat{} && std::endian::native == std::endian::little) {
      // The usual layout: red and blue change places within each word, which the compiler
      // does several pixels at a time.
      for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t pixel;
        std::memcpy(&pixel, pixels + i * 4, 4);
        pixel = ((pixel >> 16) & 0xFF) | (pixel & 0xFF00) | ((pixel & 0xFF) << 16) | 0xFF000000u;
        std::memcpy(out + i * 4, &pixel, 4);
      }
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t pixel;
      std::memcpy(&pixel, pixels + i * 4, 4);
      if (format_.swap_bytes)
        pixel = __builtin_bswap32(pixel);
      out[i * 4 + 0] = static_cast<std::uint8_t>(pixel >> format_.red_shift);
      out[i * 4 + 1] = static_cast<std::uint8_t>(pixel >> format_.green_shift);
      out[i * 4 + 2] = static_cast<std::uint8_t>(pixel >> format_.blue_shift);
      out[i * 4 + 3] = 255;
    }
  }

  Picture to_rgba(const Box& box, const std::uint8_t* pixels, Picture recycled) const {
    Picture picture{box.width, box.height, std::move(recycled.rgba)};
    picture.rgba.resize(byte_size(box));
    const unsigned bands = row_bands(box.height, kConversionBands);
    for_each_band(bands, [&](unsigned band) {
      const int begin = band_start(box.height, band, bands);
      const int end = band_start(box.height, band + 1, bands);
      const std::size_t offset = static_cast<std::size_t>(box.width) * begin * 4;
      convert(pixels + offset, static_cast<std::size_t>(box.width) * (end - begin),
              picture.rgba.data() + offset);
    });
    return picture;
  }

  // Through the shared segment, which saves the X server a copy into the socket.
  Result<Picture> capture_shared(const Box& box, const SharedSegment& segment, Picture recycled) {
    xcb_connection_t* connection = xcb_.get();
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        connection,
        xcb_shm_get_image(connection, screen_->root, static_cast<std::int16_t>(box.x),
                          static_cast<std::int16_t>(box.y), static_cast<std::uint16_t>(box.width),
                          static_cast<std::uint16_t>(box.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          segment.id(), 0),
        &raw_error));
    Owned<xcb_generic_error_t> error(raw_error);
    if (!reply)
      return fail(no_reply(connection, "the screen's pixels", error.get()));
    return to_rgba(box, segment.pixels(), std::move(recycled));
  }

  Result<Picture> capture_copied(const Box& box, Picture recycled) {
    xcb_connection_t* connection = xcb_.get();
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                      static_cast<std::int16_t>(box.x), static_cast<std::int16_t>(box.y),
                      static_cast<std::uint16_t>(box.width), static_cast<std::uint16_t>(box.height),
                      ~0u),
        &raw_error));
    Owned<xcb_generic_error_t> error(raw_error);
    if (!reply)
      return fail(no_reply(connection, "the screen's pixels", error.get()));
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < byte_size(box))
      return fail("the X server gave fewer pixels than asked for");
    return to_rgba(box, xcb_get_image_data(reply.get()), std::move(recycled));
  }

  XcbHandle xcb_;
  xcb_screen_t* screen_;
  PixelFormat format_;
  bool shared_memory_ = true;
  std::unique_ptr<SharedSegment> segment_;
};

Result<PixelFormat> pixel_format(xcb_connection_t* connection, const xcb_screen_t* screen) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  int bits_per_pixel = 0;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem;
       xcb_format_next(&formats)) {
    if (formats.data->depth == screen->root_depth)
      bits_per_pixel = formats.data->bits_per_pixel;
  }
  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem && !visual;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == screen->root_visual)
        visual = visuals.data;
    }
  }
  const auto eight_bits = [](std::uint32_t mask) {
    return mask != 0 && (mask >> std::countr_zero(mask)) == 0xFF;
  };
  if (bits_per_pixel != 32 || visual == nullptr || !eight_bits(visual->red_mask) ||
      !eight_bits(visual->green_mask) || !eight_bits(visual->blue_mask)) {
    return fail("the screen's pixel format is not one of 8 bits per colour");
  }
  const bool little_endian = std::endian::native == std::endian::little;
  return PixelFormat{
      .red_shift = std::countr_zero(visual->red_mask),
      .green_shift = std::countr_zero(visual->green_mask),
      .blue_shift = std::countr_zero(visual->blue_mask),
      .swap_bytes = (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) != little_endian,
  };
}

// The keysym that stands for one character.
KeySym keysym_of(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))
    return c;
  return 0x01000000 | c;
}

KeySym keysym_of(NamedKey key) {
  switch (key) {
    case NamedKey::kUp:
      return XK_Up;
    case NamedKey::kDown:
      return XK_Down;
    case NamedKey::kLeft:
      return XK_Left;
    case NamedKey::kRight:
      return XK_Right;
    case NamedKey::kHome:
      return XK_Home;
    case NamedKey::kEnd:
      return XK_End;
    case NamedKey::kPageUp:
      return XK_Prior;
    case NamedKey::kPageDown:
      return XK_Next;
    case NamedKey::kReturn:
      return XK_Return;
    case NamedKey::kEscape:
      return XK_Escape;
    case NamedKey::kTab:
      return XK_Tab;
    case NamedKey::kSpace:
      return XK_space;
    case NamedKey::kBackspace:
      return XK_BackSpace;
    case NamedKey::kDelete:
      return XK_Delete;
    case NamedKey::kShift:
      return XK_Shift_L;
    case NamedKey::kControl:
      return XK_Control_L;
    case NamedKey::kAlt:
      return XK_Alt_L;
    case NamedKey::kMeta:
      return XK_Super_L;
    default:
      return XK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::kF1));
  }
}

KeySym keysym_of(const Key& key) {
  return std::visit([](auto value) { return keysym_of(value); }, key);
}

// Input through the XTest extension: the X server takes the events as a real mouse's and
// keyboard's. A character the layout has no key for is put on a key that has no symbol for
// the length of the connection.
class XTestDevice final : public InputDevice {
 public:
  explicit XTestDevice(DisplayHandle display) : display_(std::move(display)) {
    Display* d = display_.get();
    XDisplayKeycodes(d, &min_keycode_, &max_keycode_);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min_keycode_),
                                      max_keycode_ - min_keycode_ + 1, &per_keycode_);
    if (map != nullptr) {
      keysyms_.assign(
          map, map + static_cast<std::ptrdiff_t>(max_keycode_ - min_keycode_ + 1) * per_keycode_);
      XFree(map);
    }
    for (int keycode = max_keycode_; keycode >= min_keycode_; --keycode) {
      if (level_count(keycode) == 0)
        spare_.push_back(static_cast<KeyCode>(keycode));
    }
  }

  ~XTestDevice() override {
    Display* d = display_.get();
    XSync(d, False);
    if (!lent_.empty()) {
      // Clients look a key's symbol up when its event reaches them; the old mapping comes
      // back only once they have had time to.
      std::this_thread::sleep_for(kSettle);
      for (const auto& [keysym, keycode] : lent_)
        clear_key(keycode);
      XSync(d, False);
    }
  }

  Result<void> move_to(int x, int y) override {
    if (!origin_) {
      Result<XcbScreen> screen = connect_screen();
      if (!screen)
        return fail(screen.error());
      Result<std::vector<Monitor>> monitors =
          list_monitors(screen->connection.get(), screen->screen->root);
      if (!monitors)
        return fail(monitors.error());
      if (monitors->empty())
        return fail("the size of the primary monitor cannot be read");
      const auto primary = std::find_if(monitors->begin(), monitors->end(),
                                        [](const Monitor& m) { return m.primary.value_or(false); });
      const Monitor& chosen = primary != monitors->end() ? *primary : monitors->front();
      origin_ = {chosen.x, chosen.y};
    }
    return sent(XTestFakeMotionEvent(display_.get(), DefaultScreen(display_.get()),
                                     origin_->first + x, origin_->second + y, CurrentTime),
                "the pointer move");
  }

  Result<void> button(MouseButton button, bool down) override {
    const unsigned number = button == MouseButton::kLeft     ? 1
                            : button == MouseButton::kMiddle ? 2
                                                             : 3;
    return sent(XTestFakeButtonEvent(display_.get(), number, down, CurrentTime),
                "the mouse button");
  }

  Result<void> wheel(bool vertical, std::int64_t notches) override {
    // X has no wheel axis: each notch is a click of a button of its own.
    const unsigned number = vertical ? (notches > 0 ? 4 : 5) : (notches > 0 ? 7 : 6);
    for (std::int64_t i = 0; i < std::abs(notches); ++i) {
      if (!XTestFakeButtonEvent(display_.get(), number, True, CurrentTime) ||
          !XTestFakeButtonEvent(display_.get(), number, False, CurrentTime))
        return fail("the X server refused the wheel movement");
    }
    XFlush(display_.get());
    return {};
  }

  Result<void> key(const Key& key, bool down) override {
    Result<KeyCode> keycode = keycode_of(keysym_of(key));
    if (!keycode)
      return fail(keycode.error());
    return send_key(*keycode, down);
  }

  Result<void> type(std::u32string_view text, const std::function<bool()>& stopped) override {
    // Keys for the characters the layout lacks go on before anything is typed, so that a
    // client never sees a key change its symbol while it still has events of it to read.
    const KeyCode shift = XKeysymToKeycode(display_.get(), XK_Shift_L);
    const auto typed_keysym = [](char32_t c) -> KeySym {
      return c == U'\t' ? XK_Tab : c == U'\n' ? XK_Return : keysym_of(c);
    };
    const auto layout_key = [&](KeySym keysym) -> std::optional<std::pair<KeyCode, int>> {
      std::optional<std::pair<KeyCode, int>> found = find_key(keysym);
      if (found && (found->second == 0 || (found->second == 1 && shift != 0)))
        return found;
      return std::nullopt;
    };
    for (const char32_t c : text) {
      if (!spare_.empty() && !layout_key(typed_keysym(c)))
        (void)lend_key(typed_keysym(c));
    }
    for (const char32_t c : text) {
      if (stopped && stopped())
        return {};
      const KeySym keysym = typed_keysym(c);
      std::optional<std::pair<KeyCode, int>> found = layout_key(keysym);
      if (!found) {
        Result<KeyCode> lent = lend_key(keysym);
        if (!lent)
          return fail(lent.error());
        found = std::pair{*lent, 0};
      }
      const bool shifted = found->second == 1;
      if (shifted) {
        if (Result<void> pressed = send_key(shift, true); !pressed)
          return pressed;
      }
      Result<void> typed = send_key(found->first, true);
      if (typed)
        typed = send_key(found->first, false);
      if (shifted)
        (void)send_key(shift, false);
      if (!typed)
        return typed;
    }
    return {};
  }

 private:
  // How long a client may take to look up a lent key before the key is taken back. A client
  // reads the mapping when it handles the key's event, and a busy toolkit's main loop, or a
  // loaded machine, can hold that past 100 ms: the client then finds no symbol on the key.
  static constexpr std::chrono::milliseconds kSettle{500};

  KeySym symbol(int keycode, int level) const {
    return keysyms_[static_cast<std::size_t>((keycode - min_keycode_) * per_keycode_ + level)];
  }

  int level_count(int keycode) const {
    int count = 0;
    for (int level = 0; level < per_keycode_; ++level)
      count += symbol(keycode, level) != NoSymbol ? 1 : 0;
    return count;
  }

  // The key and shift level (0 plain, 1 with Shift) that give `keysym` on the layout as it
  // was when the connection opened, or a key this connection lent to it.
  std::optional<std::pair<KeyCode, int>> find_key(KeySym keysym) const {
    if (const auto lent = lent_.find(keysym); lent != lent_.end())
      return std::pair{lent->second, 0};
    std::optional<std::pair<KeyCode, int>> best;
    for (int keycode = min_keycode_; keycode <= max_keycode_ && per_keycode_ > 0; ++keycode) {
      for (int level = 0; level < std::min(per_keycode_, 2); ++level) {
        if (symbol(keycode, level) == keysym && (!best || level < best->second))
          best = std::pair{static_cast<KeyCode>(keycode), level};
      }
    }
    return best;
  }

  Result<KeyCode> keycode_of(KeySym keysym) {
    if (const auto lent = lent_.find(keysym); lent != lent_.end())
      return lent->second;
    if (const KeyCode keycode = XKeysymToKeycode(display_.get(), keysym); keycode != 0)
      return keycode;
    return lend_key(keysym);
  }

  Result<KeyCode> lend_key(KeySym keysym) {
    if (const auto lent = lent_.find(keysym); lent != lent_.end())
      return lent->second;
    if (spare_.empty()) {
      if (lent_.empty())
        return fail("the keyboard layout has no free key for the character");
      // Every free key is lent: take them all back once the clients have read what they typed.
      XSync(display_.get(), False);
      std::this_thread::sleep_for(kSettle);
      for (const auto& [lent_keysym, keycode] : lent_) {
        clear_key(keycode);
        spare_.push_back(keycode);
      }
      lent_.clear();
    }
    const KeyCode keycode = spare_.back();
    spare_.pop_back();
    // Both levels, so that a held Shift or Caps Lock does not turn it into nothing.
    KeySym both[2] = {keysym, keysym};
    XChangeKeyboardMapping(display_.get(), keycode, 2, both, 1);
    XSync(display_.get(), False);
    lent_[keysym] = keycode;
    return keycode;
  }

  void clear_key(KeyCode keycode) {
    KeySym none[1] = {NoSymbol};
    XChangeKeyboardMapping(display_.get(), keycode, 1, none, 1);
  }

  Result<void> send_key(KeyCode keycode, bool down) {
    return sent(XTestFakeKeyEvent(display_.get(), keycode, down, CurrentTime), "the key");
  }

  Result<void> sent(Bool accepted, const char* what) {
    if (!accepted)
      return fail(std::string("the X server refused ") + what);
    XFlush(display_.get());
    return {};
  }

  DisplayHandle display_;
  int min_keycode_ = 8;
  int max_keycode_ = 8;
  int per_keycode_ = 0;
  std::vector<KeySym> keysyms_;
  std::vector<KeyCode> spare_;
  std::map<KeySym, KeyCode> lent_;
  std::optional<std::pair<int, int>> origin_;
};

}  // namespace

Result<std::unique_ptr<ScreenSource>> open_screen() {
  Result<XcbScreen> connected = connect_screen();
  if (!connected)
    return fail(connected.error());
  Result<PixelFormat> format = pixel_format(connected->connection.get(), connected->screen);
  if (!format)
    return fail(format.error());
  return std::make_unique<XScreen>(std::move(connected->connection), connected->screen, *format);
}

Result<Input> open_input() {
  Result<DisplayHandle> display = open_display();
  if (!display)
    return fail(display.error());
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor))
    return fail("the X display has no test extension for synthetic input");
  return Input(std::make_unique<XTestDevice>(std::move(*display)));
}

}  // namespace tellune::platform
