// UMediaInfoDialog.cpp - the media information dialog.
#include "UMediaInfoDialog.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QVBoxLayout>

// Shows `text` read-only in the system's fixed-width font, so columns aligned with spaces stay
// aligned; the one Close button closes the dialog through reject.
TMediaInfoDialog::TMediaInfoDialog(QWidget* parent, const QString& text) : QDialog(parent) {
  setObjectName(QStringLiteral("MediaInfo"));
  setWindowTitle(QStringLiteral("Media Information"));
  auto* column = new QVBoxLayout(this);
  auto* view = new QPlainTextEdit(text, this);
  view->setObjectName(QStringLiteral("MediaInfoText"));
  view->setReadOnly(true);
  view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  view->setMinimumSize(460, 260);
  column->addWidget(view);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  column->addWidget(buttons);
}
