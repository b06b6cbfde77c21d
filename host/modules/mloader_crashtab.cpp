/*
 * Implements the Crashes tab. Fill reads the loader's last crash report, crashed library and
 * disabled-library list into the widgets. The two buttons ask the loader to disable or enable a
 * library, refill the tab, and report the outcome in LStatus. With no loader, the tab shows a
 * clean last run and offers nothing to disable.
 */
#include "modules/mloader_crashtab.h"

#include <unistd.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "modules/UMDModuleLoader.h"

namespace {
// Decodes file-system bytes with the local 8-bit encoding.
QString Local(const std::string& bytes) { return QString::fromLocal8Bit(bytes.c_str()); }
QString FileName(const std::string& path) {
  // With no '/', find_last_of returns npos and npos+1 wraps to 0, so the whole string is used. For
  // example, "/lib/x.so" gives "x.so" and "x.so" stays "x.so".
  return Local(path.substr(path.find_last_of('/') + 1));
}
}  // namespace

TMLoaderCrashTab::TMLoaderCrashTab(QWidget* parent)
    : QWidget(parent),
      LCrash(new QLabel(this)),
      BDisable(new QPushButton(QStringLiteral("Disable"), this)),
      LBDisabled(new QListWidget(this)),
      BEnable(new QPushButton(QStringLiteral("Enable"), this)),
      LStatus(new QLabel(this)) {
  setObjectName(QStringLiteral("TSCrashes"));
  LCrash->setObjectName(QStringLiteral("LCrash"));
  LCrash->setWordWrap(true);
  LCrash->setTextInteractionFlags(Qt::TextSelectableByMouse);
  BDisable->setObjectName(QStringLiteral("BDisable"));
  BDisable->setToolTip(QStringLiteral("Rename the library so that it is not loaded any more"));
  LBDisabled->setObjectName(QStringLiteral("LBDisabled"));
  BEnable->setObjectName(QStringLiteral("BEnable"));
  LStatus->setObjectName(QStringLiteral("LStatus"));
  LStatus->setWordWrap(true);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LCrash);
  auto* disableRow = new QHBoxLayout;
  disableRow->addStretch();
  disableRow->addWidget(BDisable);
  layout->addLayout(disableRow);
  layout->addWidget(new QLabel(QStringLiteral("Disabled libraries:"), this));
  layout->addWidget(LBDisabled, 1);
  auto* enableRow = new QHBoxLayout;
  enableRow->addStretch();
  enableRow->addWidget(BEnable);
  layout->addLayout(enableRow);
  layout->addWidget(LStatus);

  connect(BDisable, &QPushButton::clicked, this, &TMLoaderCrashTab::DisableCrashed);
  connect(BEnable, &QPushButton::clicked, this, &TMLoaderCrashTab::EnableSelected);
  // Enable is only clickable while a disabled library is selected.
  connect(LBDisabled, &QListWidget::currentRowChanged, this,
          [this](int row) { BEnable->setEnabled(row >= 0); });
  // FLoader is still null here, so this shows the "ended in order" text with both buttons
  // disabled.
  Fill();
}

void TMLoaderCrashTab::SetLoader(TMDModuleLoader* loader) {
  FLoader = loader;
  // A status left over from an earlier loader is cleared. Fill itself never touches LStatus, so
  // the result of a click stays visible after the refill.
  LStatus->clear();
  Fill();
}

bool TMLoaderCrashTab::HasCrash() const { return FLoader && FLoader->LastCrash().has_value(); }

void TMLoaderCrashTab::Fill() {
  // crash points at the loader's optional report. It is null when there is no loader and holds no
  // value when the last run ended normally.
  const auto* crash = FLoader ? &FLoader->LastCrash() : nullptr;
  const std::string library = FLoader ? FLoader->CrashedLibrary() : std::string();
  if (!crash || !*crash) {
    LCrash->setText(QStringLiteral("The last run ended in order."));
  } else {
    const TMDCrashReport& report = **crash;
    QString text = QStringLiteral("The last run ended on signal %1 (%2)")
                       .arg(report.Signal)
                       .arg(Local(report.SignalName));
    if (!report.Phase.empty()) text += QStringLiteral(" during %1").arg(Local(report.Phase));
    if (report.Library.empty())
      text += QStringLiteral(", outside any plug-in library.");
    else
      text += QStringLiteral(". The cause: the plug-in library %1.").arg(Local(report.Library));
    if (FLoader->CrashedLibraryHeldBack())
      text += QStringLiteral(" Its modules were not made this time.");
    text += QStringLiteral("\nThe report: %1").arg(Local(FLoader->CrashReportPath()));
    LCrash->setText(text);
  }
  // Disable needs a named library that still exists under its path. Once the library has been
  // renamed away, access fails and the button greys.
  BDisable->setEnabled(!library.empty() && ::access(library.c_str(), F_OK) == 0);
  BDisable->setText(library.empty() ? QStringLiteral("Disable")
                                    : QStringLiteral("Disable %1").arg(FileName(library)));
  LBDisabled->clear();
  if (FLoader)
    for (const std::string& name : FLoader->DisabledLibraries()) {
      auto* item = new QListWidgetItem(Local(name));
      // The raw name bytes are kept beside the decoded text, so EnableLibrary receives the exact
      // file name even when local decoding is lossy.
      item->setData(Qt::UserRole, QByteArray::fromStdString(name));  // the file's own bytes
      LBDisabled->addItem(item);
    }
  // Fill empties the list, leaving no selection, so Enable starts disabled.
  BEnable->setEnabled(false);
}

void TMLoaderCrashTab::DisableCrashed() {
  if (!FLoader) return;
  // The library is read before Fill, so the status message can name it whether or not the rename
  // worked.
  const std::string library = FLoader->CrashedLibrary();
  std::string why;
  const bool done = !library.empty() && FLoader->DisableLibrary(library, &why);
  Fill();
  LStatus->setText(done ? QStringLiteral("%1 is disabled: it is not loaded from the next start on.")
                              .arg(FileName(library))
                        : QStringLiteral("%1 could not be disabled: %2")
                              .arg(FileName(library), Local(why)));
}

void TMLoaderCrashTab::EnableSelected() {
  const QListWidgetItem* item = LBDisabled->currentItem();
  if (!FLoader || !item) return;
  // The name is copied out before Fill, because Fill clears the list and deletes the item this
  // pointer refers to.
  const std::string name = item->data(Qt::UserRole).toByteArray().toStdString();
  std::string why;
  const bool done = FLoader->EnableLibrary(name, &why);
  Fill();
  LStatus->setText(done ? QStringLiteral("%1 is enabled: it is loaded again from the next start on.")
                              .arg(Local(name))
                        : QStringLiteral("%1 could not be enabled: %2").arg(Local(name), Local(why)));
}
