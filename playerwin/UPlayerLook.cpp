// UPlayerLook.cpp - the player window's style sheet, glyphs and two small widgets.
#include "UPlayerLook.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPixmap>
#include <QStyle>
#include <array>

// The click's x position across the whole width gives the value: with a range of 0 to 1000 and a
// width of 200, a click at x = 50 gives 250. Emitting sliderMoved makes listeners seek as they do
// for a drag, and the base handler still runs so the handle can be dragged from there.
void TSeekSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const int value = QStyle::sliderValueFromPosition(minimum(), maximum(),
                                                      static_cast<int>(event->position().x()), width());
    setValue(value);
    emit sliderMoved(value);
  }
  QSlider::mousePressEvent(event);
}

// Everything is drawn on a transparent 48x48 pixmap in those coordinates. The triangle helper
// spans y from 10 to 38 with its tip at 24, pointing right when `right` is set, otherwise left.
QIcon MDPlayerGlyph(TGlyph glyph) {
  QPixmap pixmap(48, 48);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink(0xEE, 0xEE, 0xEE);
  p.setBrush(ink);
  p.setPen(Qt::NoPen);
  auto triangle = [&](double x, double w, bool right) {
    QPainterPath path;
    if (right) {
      path.moveTo(x, 10); path.lineTo(x + w, 24); path.lineTo(x, 38);
    } else {
      path.moveTo(x + w, 10); path.lineTo(x, 24); path.lineTo(x + w, 38);
    }
    path.closeSubpath();
    p.drawPath(path);
  };
  switch (glyph) {
    case TGlyph::Play: triangle(15, 22, true); break;
    case TGlyph::Pause: p.drawRoundedRect(QRectF(13, 10, 8, 28), 2, 2); p.drawRoundedRect(QRectF(27, 10, 8, 28), 2, 2); break;
    case TGlyph::Stop: p.drawRoundedRect(QRectF(12, 12, 24, 24), 3, 3); break;
    // Two triangles 18 wide side by side, from 6 to 24 and from 22 to 40, overlapping by 2.
    case TGlyph::Back: triangle(6, 18, false); triangle(22, 18, false); break;
    case TGlyph::Forward: triangle(8, 18, true); triangle(24, 18, true); break;
    case TGlyph::Open: {
      QPainterPath path;
      path.moveTo(6, 14); path.lineTo(18, 14); path.lineTo(22, 18); path.lineTo(42, 18);
      path.lineTo(42, 38); path.lineTo(6, 38); path.closeSubpath();
      p.drawPath(path);
      break;
    }
    // Volume and Muted share the filled speaker shape; the marks beside it are stroked with a
    // 3-pixel pen and no fill.
    case TGlyph::Volume:
    case TGlyph::Muted: {
      QPainterPath path;
      path.moveTo(6, 18); path.lineTo(14, 18); path.lineTo(24, 9); path.lineTo(24, 39);
      path.lineTo(14, 30); path.lineTo(6, 30); path.closeSubpath();
      p.drawPath(path);
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
      if (glyph == TGlyph::Volume) {
        // Angles are in sixteenths of a degree: each arc runs from -60 to +60 degrees, the right
        // side of its rectangle, giving two sound waves.
        p.drawArc(QRectF(20, 16, 12, 16), -60 * 16, 120 * 16);
        p.drawArc(QRectF(20, 10, 20, 28), -60 * 16, 120 * 16);
      } else {
        // Muted draws an X of two crossing lines to the right of the speaker.
        p.drawLine(QPointF(30, 18), QPointF(42, 30));
        p.drawLine(QPointF(42, 18), QPointF(30, 30));
      }
      break;
    }
    case TGlyph::FullScreen: {
      p.setBrush(Qt::NoBrush);
      p.setPen(QPen(ink, 3.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      // Four L-shaped corner strokes of three points each; the first runs from (8, 18) up to (8,
      // 8) and across to (18, 8).
      for (const auto& corner : {std::array<QPointF, 3>{QPointF(8, 18), QPointF(8, 8), QPointF(18, 8)},
                                 std::array<QPointF, 3>{QPointF(30, 8), QPointF(40, 8), QPointF(40, 18)},
                                 std::array<QPointF, 3>{QPointF(40, 30), QPointF(40, 40), QPointF(30, 40)},
                                 std::array<QPointF, 3>{QPointF(18, 40), QPointF(8, 40), QPointF(8, 30)}})
        p.drawPolyline(corner.data(), 3);
      break;
    }
  }
  // Qt scales this single 48x48 pixmap to whatever icon size a button asks for.
  return QIcon(pixmap);
}

// The "#name" selectors (Backdrop, Controls, Time, Idle, ResumeYes, ResumeNo) apply only to
// widgets given that objectName.
const char* MDPlayerStyleSheet() {
  return R"(
QMainWindow, QWidget#Backdrop { background: #141414; }
QWidget#Controls { background: #232323; border-top: 1px solid #333; }
QMenuBar { background: #232323; color: #ddd; }
QMenuBar::item:selected { background: #3a3a3a; }
QMenu { background: #2a2a2a; color: #ddd; border: 1px solid #444; }
QMenu::item:selected { background: #2f7fd0; }
QMenu::item:disabled { color: #777; }
QStatusBar { background: #1b1b1b; color: #bbb; }
QStatusBar QLabel { color: #bbb; }
QLabel#Time { color: #e8e8e8; padding: 0 6px; }
QLabel#Idle { color: #8a8a8a; font-size: 15pt; }
QToolButton { background: transparent; border: none; border-radius: 4px; padding: 4px; }
QToolButton:hover { background: #3a3a3a; }
QToolButton:pressed { background: #2f7fd0; }
QSlider::groove:horizontal { height: 5px; background: #4a4a4a; border-radius: 2px; }
QSlider::sub-page:horizontal { background: #2f8fe8; border-radius: 2px; }
QSlider::handle:horizontal { background: #f0f0f0; width: 13px; height: 13px; margin: -5px 0; border-radius: 6px; }
QPushButton#ResumeYes, QPushButton#ResumeNo { color: #eee; background: #2f7fd0; border: none; border-radius: 3px; padding: 2px 10px; }
QPushButton#ResumeNo { background: #444; }
)";
}
