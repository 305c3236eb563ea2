// The window on SDL2: events become router input, frames are rasterised by cairo straight into
// the window surface.
#include <SDL.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "gfx/a11y.h"
#include "gfx/render.h"
#include "gfx/window.h"

namespace ombrix::gfx {
namespace {

using Clock = std::chrono::system_clock;
// Shortest gap between a frame and a timed redraw asked for by its Ops, about 60 frames a second.
// Frames caused by input or Invalidate do not wait for it.
constexpr auto kFrameInterval = std::chrono::milliseconds(16);

// Carried in the code field of the window's registered user event; this is how other threads reach
// the loop.
enum UserCode : Sint32 { kWake = 1, kClose = 2, kRaise = 3 };

// Guards sdl_users, the number of successful InitVideo calls not yet matched by QuitVideo.
std::mutex sdl_mu;
int sdl_users = 0;

// Only the first user starts SDL's video part; later calls just raise the count. A failed start
// takes its count back, so the next call tries again.
base::Error InitVideo() {
  std::lock_guard lock(sdl_mu);
  if (sdl_users++ > 0) return {};
  // Hints are set before SDL starts, since some are read only then. This one keeps SDL from
  // replacing the process's handling of SIGINT and SIGTERM.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
  // cairo draws in software: present through the native framebuffer, not a GL texture.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    --sdl_users;
    return base::Errorf("sdl: {}", SDL_GetError());
  }
  return {};
}

// Call once per successful InitVideo, after the SDL objects of that user are gone: the last call
// shuts video down.
void QuitVideo() {
  std::lock_guard lock(sdl_mu);
  if (--sdl_users == 0) SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
}

class SdlClipboard : public Clipboard {
 public:
  std::string Read() override {
    // SDL hands over an allocated string, which is copied and then released with SDL_free; a null
    // result reads as empty text.
    char* t = SDL_GetClipboardText();
    std::string out = t != nullptr ? t : "";
    SDL_free(t);
    return out;
  }
  void Write(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }
};

// Each KMOD mask covers the left and right key, so the two sides are not told apart.
uint32_t Mods(Uint16 m) {
  uint32_t out = 0;
  if (m & KMOD_SHIFT) out |= kShift;
  if (m & KMOD_CTRL) out |= kCtrl;
  if (m & KMOD_ALT) out |= kAlt;
  if (m & KMOD_GUI) out |= kSuper;
  return out;
}

// Translates a set of held buttons, as motion events carry it; Button below translates the single
// button number of a press or release.
uint32_t ButtonMask(Uint32 state) {
  uint32_t out = 0;
  if (state & SDL_BUTTON_LMASK) out |= kPrimary;
  if (state & SDL_BUTTON_RMASK) out |= kSecondary;
  if (state & SDL_BUTTON_MMASK) out |= kTertiary;
  return out;
}

uint32_t Button(Uint8 b) {
  switch (b) {
    case SDL_BUTTON_LEFT:
      return kPrimary;
    case SDL_BUTTON_RIGHT:
      return kSecondary;
    case SDL_BUTTON_MIDDLE:
      return kTertiary;
    default:
      return 0;
  }
}

// Keys outside the table keep KeyEvent's default key. Letters and digits become kCharacter with
// the lowercase character, whatever the modifiers, because a keycode names the key and not the
// text typed.
KeyEvent TranslateKey(const SDL_KeyboardEvent& k) {
  KeyEvent e;
  e.pressed = k.type == SDL_KEYDOWN;
  e.modifiers = Mods(k.keysym.mod);
  SDL_Keycode c = k.keysym.sym;
  switch (c) {
    case SDLK_TAB:
      e.key = Key::kTab;
      break;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      e.key = Key::kEnter;
      break;
    case SDLK_SPACE:
      e.key = Key::kSpace;
      break;
    case SDLK_ESCAPE:
      e.key = Key::kEscape;
      break;
    case SDLK_BACKSPACE:
      e.key = Key::kBackspace;
      break;
    case SDLK_DELETE:
      e.key = Key::kDelete;
      break;
    case SDLK_LEFT:
      e.key = Key::kLeft;
      break;
    case SDLK_RIGHT:
      e.key = Key::kRight;
      break;
    case SDLK_UP:
      e.key = Key::kUp;
      break;
    case SDLK_DOWN:
      e.key = Key::kDown;
      break;
    case SDLK_HOME:
      e.key = Key::kHome;
      break;
    case SDLK_END:
      e.key = Key::kEnd;
      break;
    case SDLK_PAGEUP:
      e.key = Key::kPageUp;
      break;
    case SDLK_PAGEDOWN:
      e.key = Key::kPageDown;
      break;
    default:
      if ((c >= SDLK_a && c <= SDLK_z) || (c >= SDLK_0 && c <= SDLK_9)) {
        e.key = Key::kCharacter;
        e.ch = char(c);
      } else {
        // Shortcuts follow the key's position on non-Latin layouts.
        if (k.keysym.scancode >= SDL_SCANCODE_A && k.keysym.scancode <= SDL_SCANCODE_Z) {
          e.key = Key::kCharacter;
          // Scancodes A to Z are consecutive: on a Cyrillic layout the key in the C position is 2
          // past A and gives 'c', so Ctrl+C still works there.
          e.ch = char('a' + (k.keysym.scancode - SDL_SCANCODE_A));
        }
      }
  }
  return e;
}

// The first variable that is set and not empty decides. "de_DE.UTF-8" loses its encoding and
// becomes "de-DE"; "C" or "POSIX" ends the search with "en", even if a later variable names a
// language.
std::string LocaleFromEnv() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == 0) continue;
    std::string s = v;
    s = s.substr(0, s.find_first_of(".@"));
    if (s == "C" || s == "POSIX") break;
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
  }
  return "en";
}

// An explicit request wins, then a positive OMBRIX_SCALE, then the first display's DPI. Text that
// is not a number parses as 0 and falls through to the display.
float ScaleFromDisplay(float requested) {
  if (requested > 0) return requested;
  if (const char* env = std::getenv("OMBRIX_SCALE")) {
    float s = std::strtof(env, nullptr);
    if (s > 0) return s;
  }
  float ddpi = 0, hdpi = 0, vdpi = 0;
  if (SDL_GetDisplayDPI(0, &ddpi, &hdpi, &vdpi) != 0 || hdpi <= 0) return 1;
  // Rounds to quarter steps: 110 DPI is 1.146, times 4 is 4.58, rounded to 5, which gives 1.25. A
  // display of 72 DPI would give 0.75 and is raised to 1.
  float s = std::round(hdpi / 96.0f * 4) / 4;
  return std::clamp(s, 1.0f, 4.0f);
}

SDL_SystemCursor SystemCursor(Cursor c) {
  switch (c) {
    case Cursor::kPointer:
      return SDL_SYSTEM_CURSOR_HAND;
    case Cursor::kText:
      return SDL_SYSTEM_CURSOR_IBEAM;
    case Cursor::kGrab:
      return SDL_SYSTEM_CURSOR_SIZEALL;
    case Cursor::kNotAllowed:
      return SDL_SYSTEM_CURSOR_NO;
    case Cursor::kDefault:
      break;
  }
  return SDL_SYSTEM_CURSOR_ARROW;
}

}  // namespace

// Everything the window's loop works on. Events set frame_due, closed or the router's queue,
// NextEvent turns those into a FrameEvent or DestroyEvent, and Frame draws and may ask for the
// next frame. Apart from the atomics, the state is changed by the loop's thread without a lock.
struct Window::Impl {
  SDL_Window* window = nullptr;
  Uint32 user_event = 0;
  // True from an Invalidate until the loop handles its wake event, so a burst of calls posts a
  // single event.
  std::atomic<bool> wake_pending{false};
  std::atomic<uint64_t> frames{0};
  Router router;
  Renderer::FrameState frame_state;
  SDL_Surface* last_surface = nullptr;  // the one frame_state's last frame was drawn on
  SdlClipboard clipboard;
  float scale = 1;
  std::string locale;
  // Starts true, so the first NextEvent returns a frame without waiting for input.
  bool frame_due = true;
  bool closed = false;
  base::Error err;
  // Earliest time at which the Ops asked to be redrawn; empty when nothing is scheduled.
  std::optional<Time> redraw_at;
  Time last_frame{};
  PointF pointer;
  uint32_t buttons = 0;
  Cursor cursor = Cursor::kDefault;
  // Indexed by the Cursor value and filled on first use; a new Cursor value needs a larger array.
  SDL_Cursor* cursors[5] = {};
  bool text_input = false;
  std::string title;
  base::Error a11y_err;
  // Last, so that its thread (which wakes the window) ends first.
  std::unique_ptr<Accessibility> a11y;

  ~Impl() {
    for (SDL_Cursor* c : cursors) {
      if (c != nullptr) SDL_FreeCursor(c);
    }
    if (window != nullptr) SDL_DestroyWindow(window);
  }

  // Window coordinates to pixels (differs from 1 where the platform scales windows itself).
  float PixelRatio() const {
    int w = 0, pw = 0, h = 0, ph = 0;
    SDL_GetWindowSize(window, &w, &h);
    SDL_GetWindowSizeInPixels(window, &pw, &ph);
    // A window 1120 units wide backed by 2240 pixels gives 2. A width of 0 gives 1 instead of a
    // division by zero.
    return w > 0 ? float(pw) / float(w) : 1;
  }

  // Applies one SDL event. The router's answers are merged into frame_due with |=, so an event
  // that no handler wanted cannot cancel a frame that an earlier one made due.
  void Handle(const SDL_Event& e) {
    if (e.type == user_event) {
      if (e.user.code == kClose) closed = true;
      if (e.user.code == kRaise) {
        SDL_ShowWindow(window);
        SDL_RaiseWindow(window);
      }
      if (e.user.code == kWake) {
        // Cleared before the frame is built, so an Invalidate made during layout or drawing posts
        // a new event and gets a frame of its own.
        wake_pending = false;
        frame_due = true;
      }
      return;
    }
    float ratio = PixelRatio();
    switch (e.type) {
      case SDL_QUIT:
        closed = true;
        break;
      case SDL_WINDOWEVENT:
        switch (e.window.event) {
          case SDL_WINDOWEVENT_CLOSE:
            closed = true;
            break;
          case SDL_WINDOWEVENT_SIZE_CHANGED:
          case SDL_WINDOWEVENT_RESIZED:
          case SDL_WINDOWEVENT_EXPOSED:
          case SDL_WINDOWEVENT_SHOWN:
          case SDL_WINDOWEVENT_RESTORED:
          case SDL_WINDOWEVENT_MAXIMIZED:
            frame_due = true;
            break;
          case SDL_WINDOWEVENT_FOCUS_LOST:
            frame_due |= router.Queue(FocusEvent{false});
            break;
          case SDL_WINDOWEVENT_LEAVE:
            // With a button held the pointer may leave in the middle of a drag, which must go on
            // until the release.
            if (buttons == 0) frame_due |= router.CancelPointer();
            break;
          default:
            break;
        }
        break;
      case SDL_MOUSEMOTION: {
        // Converted to pixels, the unit of layout, and remembered because the wheel case below
        // takes its position from here.
        pointer = {float(e.motion.x) * ratio, float(e.motion.y) * ratio};
        buttons = ButtonMask(e.motion.state);
        PointerEvent p;
        p.kind = PointerKind::kMove;
        p.position = pointer;
        p.buttons = buttons;
        p.modifiers = Mods(Uint16(SDL_GetModState()));
        frame_due |= router.Queue(p);
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP: {
        pointer = {float(e.button.x) * ratio, float(e.button.y) * ratio};
        PointerEvent p;
        p.kind = e.type == SDL_MOUSEBUTTONDOWN ? PointerKind::kPress : PointerKind::kRelease;
        p.position = pointer;
        // Holds just the button that changed, while a move event carries all the held ones; the
        // `buttons` field tracks the held set.
        p.buttons = Button(e.button.button);
        p.clicks = e.button.clicks;
        p.modifiers = Mods(Uint16(SDL_GetModState()));
        if (p.kind == PointerKind::kPress) {
          buttons |= p.buttons;
        } else {
          buttons &= ~p.buttons;
        }
        frame_due |= router.Queue(p);
        break;
      }
      case SDL_MOUSEWHEEL: {
        PointerEvent p;
        p.kind = PointerKind::kScroll;
        p.position = pointer;
        float step = 48 * scale;  // three 16 dp lines per notch
        float dy = e.wheel.preciseY, dx = e.wheel.preciseX;
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
          dy = -dy;
          dx = -dx;
        }
        // SDL counts up as positive, the router down: one notch down is dy = -1, which at scale
        // 1.25 (step 60) scrolls by +60 pixels.
        p.scroll = {dx * step, -dy * step};
        p.modifiers = Mods(Uint16(SDL_GetModState()));
        frame_due |= router.Queue(p);
        break;
      }
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        frame_due |= router.Queue(TranslateKey(e.key));
        break;
      case SDL_TEXTINPUT:
        // Typed text arrives here, apart from key events, after the layout and input method have
        // been applied.
        frame_due |= router.Queue(EditEvent{e.text.text});
        break;
      case SDL_TEXTEDITING:
        frame_due |= router.Queue(CompositionEvent{e.edit.text, e.edit.start});
        break;
      default:
        break;
    }
  }

  // Runs after the router has taken in the new frame, since the cursor shape and caret come from
  // that frame's areas. SDL is told of a cursor or of text input starting or stopping only on a
  // change.
  void UpdateCursorAndTextInput() {
    Cursor c = router.cursor();
    if (c != cursor) {
      cursor = c;
      auto& slot = cursors[size_t(c)];
      if (slot == nullptr) slot = SDL_CreateSystemCursor(SystemCursor(c));
      if (slot != nullptr) SDL_SetCursor(slot);
    }
    std::optional<RectF> caret = router.text_input();
    if (caret) {
      if (!text_input) {
        SDL_StartTextInput();
        text_input = true;
      }
      float ratio = PixelRatio();
      // Divides by the ratio to undo the conversion made in Handle. A caret 1 pixel wide at ratio
      // 2 would truncate to 0, so each side is kept at 1 or more.
      SDL_Rect r{int(caret->x0 / ratio), int(caret->y0 / ratio),
                 std::max(1, int(caret->w() / ratio)), std::max(1, int(caret->h() / ratio))};
      SDL_SetTextInputRect(&r);
    } else if (text_input) {
      SDL_StopTextInput();
      text_input = false;
    }
  }
};

Window::Window() : impl_(std::make_unique<Impl>()) {}

Window::~Window() {
  // Impl frees the cursors and the SDL window, which must happen before video shuts down. If the
  // SDL window was never created, Open has already called QuitVideo, and a second call would upset
  // the count.
  bool had = impl_->window != nullptr;
  impl_.reset();
  if (had) QuitVideo();
}

base::Result<std::unique_ptr<Window>> Window::Open(const WindowOptions& opts) {
  if (base::Error err = InitVideo(); !err.ok()) return base::Error::Wrap("window", err);
  std::unique_ptr<Window> w(new Window());
  Impl& im = *w->impl_;
  im.scale = ScaleFromDisplay(opts.scale);
  im.locale = opts.locale.empty() ? LocaleFromEnv() : opts.locale;
  // Sizes are given in dp: a width of 1120 at scale 1.25 asks for 1400.
  im.window = SDL_CreateWindow(opts.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                               int(std::lround(opts.width * im.scale)),
                               int(std::lround(opts.height * im.scale)),
                               SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (im.window == nullptr) {
    // The message is copied before QuitVideo, which may change SDL's error state.
    base::Error err = base::Errorf("window: sdl: {}", SDL_GetError());
    QuitVideo();
    return err;
  }
  SDL_SetWindowMinimumSize(im.window, int(std::lround(opts.min_width * im.scale)),
                           int(std::lround(opts.min_height * im.scale)));
  // SDL2 can start with text input on; turning it off matches text_input = false, so that the
  // first caret starts it.
  SDL_StopTextInput();
  // Registered before the accessibility bridge is connected, because the bridge's callback posts
  // this event.
  im.user_event = SDL_RegisterEvents(1);
  im.router.set_clipboard(&im.clipboard);
  im.title = opts.title;
  if (opts.accessibility) {
    // The callback keeps the Window's own address, which stays the same when the unique_ptr is
    // moved to the caller.
    Window* raw = w.get();
    auto bridge = ConnectAccessibility("", opts.title, [raw] { raw->Invalidate(); });
    if (bridge.ok()) {
      im.a11y = std::move(*bridge);
    } else {
      // A failed connection does not stop the window from opening; the reason is kept for
      // accessibility_status.
      im.a11y_err = bridge.error();
    }
  }
  return w;
}

// Each round drains the queued SDL events, then checks in order for closing, a redraw that has
// fallen due, and a due frame, and only then sleeps. Closing wins over a pending frame.
WindowEvent Window::NextEvent() {
  Impl& im = *impl_;
  for (;;) {
    SDL_Event e;
    while (!im.closed && SDL_PollEvent(&e)) im.Handle(e);
    if (im.closed) return DestroyEvent{im.err};
    Time now = Clock::now();
    if (im.redraw_at && *im.redraw_at <= now) {
      im.frame_due = true;
      im.redraw_at.reset();
    }
    // Applied before the frame check, so a frame returned in this round already sees what the
    // screen reader asked for.
    if (im.a11y) ApplyRequests(im.router, im.a11y->TakeRequests());
    if (im.frame_due) {
      // Cleared before the caller draws, so whatever becomes due during layout leads to another
      // frame.
      im.frame_due = false;
      FrameEvent f;
      f.size = size();
      f.metric = {im.scale, im.scale};
      f.now = now;
      f.locale = im.locale;
      f.router = &im.router;
      return f;
    }
    int got;
    if (im.redraw_at) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*im.redraw_at - now).count();
      // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the time came. A redraw
      // further off than a second is waited for in several rounds.
      got = SDL_WaitEventTimeout(&e, int(std::clamp<long long>(wait, 1, 1000)));
    } else {
      got = SDL_WaitEvent(&e);
    }
    if (got != 0) im.Handle(e);
  }
}

// Draws and presents first, then gives the same Ops to the router and the screen reader, so input
// is matched against what is on screen. Call it on the loop's thread once for each FrameEvent.
void Window::Frame(const Ops& ops) {
  Impl& im = *impl_;
  // Fetched for every frame because SDL replaces the surface when the window is resized.
  SDL_Surface* s = SDL_GetWindowSurface(im.window);
  if (s == nullptr) {
    // Nothing is drawn; the next NextEvent returns a DestroyEvent with this error.
    im.err = base::Errorf("window: surface: {}", SDL_GetError());
    im.closed = true;
    return;
  }
  // cairo can draw straight into the window only if the pixels have its RGB24 layout: 4 bytes, red
  // in bits 16 to 23, blue lowest, and the same row stride. Otherwise it draws on a surface of its
  // own, which is converted afterwards.
  bool direct = s->format->BytesPerPixel == 4 && s->format->Rmask == 0x00ff0000 &&
                s->format->Gmask == 0x0000ff00 && s->format->Bmask == 0x000000ff &&
                s->pitch == cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, s->w);
  if (SDL_MUSTLOCK(s)) SDL_LockSurface(s);
  cairo_surface_t* cs;
  std::vector<unsigned char> scratch;
  if (direct) {
    cs = cairo_image_surface_create_for_data(static_cast<unsigned char*>(s->pixels),
                                             CAIRO_FORMAT_RGB24, s->w, s->h, s->pitch);
  } else {
    cs = cairo_image_surface_create(CAIRO_FORMAT_RGB24, s->w, s->h);
  }
  cairo_t* cr = cairo_create(cs);
  // The window surface keeps the last frame, and only what changed is drawn again; a new
  // surface, or the scratch copy, is drawn whole.
  if (!direct || s != im.last_surface) im.frame_state.damage.Reset();
  im.last_surface = s;
  (void)Renderer::DrawFrame(cr, ops, {s->w, s->h}, im.frame_state, Rgb(0xffffff));
  cairo_destroy(cr);
  // Finishes cairo's pending drawing before the pixels are read or shown.
  cairo_surface_flush(cs);
  if (!direct) {
    // SDL's RGB888 is a 32-bit format with an unused top byte, the same layout as cairo's RGB24.
    SDL_ConvertPixels(s->w, s->h, SDL_PIXELFORMAT_RGB888, cairo_image_surface_get_data(cs),
                      cairo_image_surface_get_stride(cs), s->format->format, s->pixels, s->pitch);
  }
  // In the direct case this surface points into the window's pixels, so it goes before they are
  // unlocked.
  cairo_surface_destroy(cs);
  if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
  SDL_UpdateWindowSurface(im.window);
  ++im.frames;
  im.last_frame = Clock::now();

  if (im.router.Frame(ops)) im.frame_due = true;
  if (im.a11y) im.a11y->Publish(im.title, im.router.semantics());
  if (std::optional<Time> at = ops.redraw()) {
    // A request for "now" or a past time is moved to 16 ms after this frame, so an animation
    // cannot run the loop flat out; a later time is kept as it is.
    Time when = std::max(*at, im.last_frame + kFrameInterval);
    // An earlier redraw that is still waiting is never pushed back.
    if (!im.redraw_at || when < *im.redraw_at) im.redraw_at = when;
  }
  im.UpdateCursorAndTextInput();
}

void Window::Invalidate() {
  // exchange returns the old value: only the caller that turns it from false to true posts the
  // event.
  if (impl_->wake_pending.exchange(true)) return;
  SDL_Event e{};
  e.type = impl_->user_event;
  e.user.code = kWake;
  SDL_PushEvent(&e);
}

// Only posts an event, which also wakes a sleeping loop; the closing itself happens in Handle on
// the loop's thread.
void Window::Close() {
  SDL_Event e{};
  e.type = impl_->user_event;
  e.user.code = kClose;
  SDL_PushEvent(&e);
}

// Goes through the queue because the SDL window calls must be made on the thread that owns the
// window.
void Window::Raise() {
  SDL_Event e{};
  e.type = impl_->user_event;
  e.user.code = kRaise;
  SDL_PushEvent(&e);
}

Router& Window::router() { return impl_->router; }

// In pixels, not window units, so it matches the surface drawn on and the positions sent to the
// router.
Size Window::size() const {
  int w = 0, h = 0;
  SDL_GetWindowSizeInPixels(impl_->window, &w, &h);
  return {w, h};
}

uint64_t Window::frames() const { return impl_->frames; }

base::Error Window::accessibility_status() const { return impl_->a11y_err; }

Context FrameEvent::NewContext(Ops& ops) const {
  Context gtx;
  // Minimum and maximum are both the window size, so the root widget is asked to fill the window.
  gtx.constraints = Constraints::Exact(size);
  gtx.metric = metric;
  gtx.now = now;
  gtx.locale = locale;
  // The context holds a pointer to the caller's Ops, which must outlive it.
  gtx.ops = &ops;
  gtx.source = Source(router);
  return gtx;
}

}  // namespace ombrix::gfx
