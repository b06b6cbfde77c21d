// UPlayerLook.h - how the player window looks: its style sheet, the control bar's glyphs, the
// seek slider that jumps to where it is clicked and the native view the video is drawn into.
//
// Threads: the GUI thread only, as every widget.
#pragma once

#include <QIcon>
#include <QPaintEngine>
#include <QSlider>
#include <QWidget>

// A slider that jumps to where it is clicked, as people expect of a seek bar.
class TSeekSlider final : public QSlider {
 public:
  using QSlider::QSlider;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};

// The native window the video sink draws into: Qt must never paint over it.
class TVideoView final : public QWidget {
 public:
  explicit TVideoView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setFocusPolicy(Qt::NoFocus);
  }
  QPaintEngine* paintEngine() const override { return nullptr; }

 protected:
  void paintEvent(QPaintEvent*) override {}
};

// The control bar's icons, drawn light for the dark bar (the style's own media icons are dark).
enum class TGlyph { Play, Pause, Stop, Back, Forward, Open, Volume, Muted, FullScreen };
QIcon MDPlayerGlyph(TGlyph glyph);

// The window's style sheet: a dark window with a dark control bar.
const char* MDPlayerStyleSheet();
