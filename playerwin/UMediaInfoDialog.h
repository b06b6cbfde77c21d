// UMediaInfoDialog.h - what the open media are: container, tracks, codecs, bit rates and the
// decoders in use (hardware or software), as the playback module describes them.
#pragma once

#include <QDialog>

class TMediaInfoDialog final : public QDialog {
 public:
  TMediaInfoDialog(QWidget* parent, const QString& text);
};
