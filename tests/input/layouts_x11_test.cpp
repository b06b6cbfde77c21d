// Real key presses under keyboard layouts other than US: a private Xvfb switched with setxkbmap,
// keys pressed through the XTest extension by their X11 key codes, received by a Qt window on
// the X11 platform, translated as the host's windows translate them, and named by the keyboard
// module. Qt runs on a private session bus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <string>
#include <vector>

#include "input/UMDKeyState.h"
#include "input/UMDQtKeys.h"
#include "input/input_keyb.h"
#include "media_util.h"

// Last: Xlib's macros (Bool, Status, None, KeyPress) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#undef KeyPress

namespace {

// Names what the keyboard module reports.
class TNames final : public TMDComImpl<TBaseObject, IMDActionInput> {
 public:
  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDActionInput) return MDHandOut<IMDActionInput>(this, obj);
      return TBaseObject::QueryInterface(iid, obj);
    });
  }
  HRESULT MDCALL ReportInput(const char16_t*, const char16_t* input) override {
    Reported.push_back(input);
    return S_OK;
  }
  HRESULT MDCALL GetBinding(const char16_t*, int32_t, const char16_t**) override { return E_FAIL; }
  HRESULT MDCALL SetBinding(const char16_t*, int32_t, const char16_t*) override { return E_FAIL; }
  HRESULT MDCALL BeginAssign(const char16_t*, int32_t) override { return E_FAIL; }

  std::vector<std::u16string> Reported;
};

// A window that hands its key presses to the keyboard module, as the host's windows do.
class TKeyWindow : public QWidget {
 public:
  explicit TKeyWindow(IMDInputSink* sink) : FSink(sink) { setFocusPolicy(Qt::StrongFocus); }
  int Presses = 0;

 protected:
  bool event(QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return QWidget::event(event);
    ++Presses;
    auto* key = static_cast<QKeyEvent*>(event);
    TMDKeyDown down;
    if (MDTranslateKeyPress(key, &down) && down.Message == MD_WM_KEYDOWN) {
      TMDKeyStateScope held((key->modifiers() & Qt::ShiftModifier ? MDKS_SHIFT : 0) |
                            (key->modifiers() & Qt::ControlModifier ? MDKS_CTRL : 0));
      FSink->HandleInput(down.VirtualKey, down.Flags);
    }
    return true;
  }

 private:
  IMDInputSink* FSink;
};

std::string Utf8(const std::u16string& text) { return QString::fromStdU16String(text).toStdString(); }

TEST(Layouts, RealKeysOfOtherLayoutsAreNamed) {
  struct TCase {
    const char* Layout;
    unsigned KeyCode;    // X11 key code (evdev rules)
    const char* Name;    // UTF-8
  };
  const TCase cases[] = {
      {"de", 47, "\u00D6"},  {"de", 48, "\u00C4"},      {"de", 34, "\u00DC"},
      {"de", 20, "\u00DF"},  {"de", 49, "^"},           {"de", 21, "\u00B4"},  // dead keys
      {"de", 29, "Z"},       {"de", 12, "3"},           {"de", 148, "Key 148"},
      {"fr", 11, "\u00C9"},  {"fr", 16, "\u00C8"},      {"fr", 19, "\u00C0"},
      {"fr", 18, "\u00C7"},  {"fr", 48, "\u00D9"},      {"fr", 49, "\u00B2"},
      {"fr", 24, "A"},       {"ru", 47, "\u0416"},      {"ru", 24, "\u0419"},
      {"ru", 49, "\u0401"},  {"gr", 39, "\u03A3"},      {"gr", 55, "\u03A9"},
      {"gr", 38, "\u0391"},  // Greek capital alpha, not the Latin A
  };
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display);
  Display* x = XOpenDisplay(display);
  ASSERT_NE(x, nullptr);
  int event = 0, error = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(x, &event, &error, &major, &minor));

  TNames names;
  TComPtr<IMDInputSink> keyboard;
  ASSERT_EQ(CreateKeyboardInput(static_cast<TBaseObject*>(&names), &IID_IMDInputSink,
                                keyboard.PutVoid()),
            S_OK);
  TKeyWindow window(keyboard.Get());
  window.resize(200, 100);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  std::string layout;
  for (const TCase& c : cases) {
    if (layout != c.Layout) {
      layout = c.Layout;
      std::string output;
      ASSERT_EQ(mt::RunCommand({"setxkbmap", "-display", display, "-rules", "evdev", "-model",
                                "pc105", "-layout", layout},
                               &output, 20000),
                0)
          << output;
      QTest::qWait(200);  // Qt reads the new key map
    }
    const std::string what = layout + " key " + std::to_string(c.KeyCode);
    names.Reported.clear();
    const int before = window.Presses;
    XTestFakeKeyEvent(x, c.KeyCode, True, CurrentTime);
    XTestFakeKeyEvent(x, c.KeyCode, False, CurrentTime);
    XSync(x, False);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.Presses > before; }, 5000)) << what;
    QTest::qWait(20);
    ASSERT_EQ(names.Reported.size(), 1u) << what;
    EXPECT_EQ(Utf8(names.Reported[0]), c.Name) << what;
  }
  XCloseDisplay(x);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // Qt on X11, on a private X server and a private session bus, before Qt starts.
  mt::TXvfb xvfb;
  mt::TSessionBus bus;
  const std::string display = xvfb.Start();
  const std::string address = bus.Start();
  if (display.empty() || address.empty()) {
    fprintf(stderr, "no private %s\n", display.empty() ? "Xvfb" : "dbus-daemon");
    return 1;
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  int result = 0;
  {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
  }
  return result;
}
