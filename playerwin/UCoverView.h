// UCoverView.h - what the player window shows of the media's tags: the heading for its title
// ("Artist – Title") and the cover picture in place of the video for media without one.
//
// Threads: the main thread only (a widget). The tags are read through IMDTags, which any thread
// may call.
#pragma once

#include <QLabel>
#include <QPixmap>

#include "UMDTags.h"

class TCoverView final : public QLabel {
 public:
  explicit TCoverView(QWidget* parent);

  // "Artist – Title", or whichever of the two the media name, or "" when neither.
  static QString Heading(IMDTags* tags);
  // Takes the media's cover; false (and nothing to show) when they carry none that decodes.
  bool Load(IMDTags* tags);
  void Clear();
  bool HasCover() const { return !FCover.isNull(); }
  QSize CoverSize() const { return FCover.size(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Fit();
  QPixmap FCover;
};
