// playlist.cpp - the "Playlist" library: the module (UPlaylistModule) and its control panel page.
//
// Built on the public kit and Qt alone. The page reaches the module through IMDPlaylist, found
// by name, so either runs without the other.
//
// Threads: the page's form lives on the main thread; Apply (dispatch thread) touches no widget.
#include <QComboBox>
#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "UMDFormPage.h"
#include "UPlaylistModule.h"

namespace {

// Each entry is registered by address, so the array has static storage and stays put for as long
// as the library is loaded.
const TMDActionItem kActions[] = {
    {u"Playlist: Next", MDPL_ACTION_NEXT, MDPL_ACTION_NEXT},
    {u"Playlist: Previous", MDPL_ACTION_PREVIOUS, MDPL_ACTION_PREVIOUS},
    {u"Playlist: Shuffle", MDPL_ACTION_SHUFFLE, MDPL_ACTION_SHUFFLE},
    {u"Playlist: Repeat", MDPL_ACTION_REPEAT, MDPL_ACTION_REPEAT},
};

// A nil list adds nothing and still answers S_OK; otherwise the entries are added one call each,
// in array order.
HRESULT MDCALL RegisterPlaylistActions(IMDActionList* actions) {
  if (actions)
    for (const auto& action : kActions) actions->AddAction(&action);
  return S_OK;
}

class TPlaylistPage;
// Defined ahead of the page class because the page's constructor passes it to TMDFormPage; the
// forward declaration above lets it name MDCreate<TPlaylistPage> already.
const TMDPageInfo kPage{u"Playlist", u"The list of media to play, its order and its files",
                        u"https://midavo.example.org/playlist", MDMakeVersion(1, 0, 0, 0), 0, 0,
                        &MDCreate<TPlaylistPage>, nullptr};

class TPlaylistPage final : public TMDFormPage {
 public:
  explicit TPlaylistPage(IMDKernel* kernel) : TMDFormPage(kPage), FKernel(kernel) {}

 private:
  // The module is looked up by name each time a form is built, so a page built while the module is
  // not running shows only the notice and a stretch.
  QWidget* MakeForm() override {
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("PlaylistForm"));
    auto* layout = new QVBoxLayout(form);
    auto list = MDFindModule<IMDPlaylist>(FKernel, u"Playlist");
    auto* about = new QLabel(form);
    about->setWordWrap(true);
    layout->addWidget(about);
    if (!list) {
      about->setText(QStringLiteral("The Playlist module does not run: add it to the active module set on the Modules page."));
      layout->addStretch(1);
      return form;
    }
    // The count is read once here, so the label does not follow later changes to the list.
    about->setText(QStringLiteral("%1 entries. Keys for Next, Previous, Shuffle and Repeat are bound on the Controls page.")
                       .arg(list->GetCount()));
    auto* shuffle = new QCheckBox(QStringLiteral("Shuffle"), form);
    shuffle->setObjectName(QStringLiteral("CBShuffle"));
    // Each control is set from the module's current state before its signal is connected, so
    // building the form does not send the same value back to the module.
    BOOL32 on = 0;
    list->GetShuffle(&on);
    shuffle->setChecked(on != 0);
    auto* repeat = new QComboBox(form);
    repeat->setObjectName(QStringLiteral("CBRepeat"));
    repeat->addItems({QStringLiteral("Repeat off"), QStringLiteral("Repeat the list"), QStringLiteral("Repeat one entry")});
    // The repeat mode is used directly as the combo index, so the order of the three items above
    // is the mapping between index and mode.
    int32_t mode = 0;
    list->GetRepeat(&mode);
    repeat->setCurrentIndex(mode);
    // The list's modes change at once (as the actions change them); nothing waits for Apply.
    QObject::connect(shuffle, &QCheckBox::toggled, [list](bool checked) { list->SetShuffle(checked ? MD_TRUE : 0); });
    QObject::connect(repeat, &QComboBox::currentIndexChanged, [list](int index) { list->SetRepeat(index); });
    auto* files = new QHBoxLayout;
    auto* load = new QPushButton(QStringLiteral("Load list..."), form);
    auto* save = new QPushButton(QStringLiteral("Save list..."), form);
    const QString filter = QStringLiteral("Playlists (*.m3u *.m3u8 *.pls *.xspf)");
    // An empty name means the dialog was cancelled. The QString's UTF-16 buffer is zero-terminated
    // and outlives the call, since name is held until the lambda returns.
    QObject::connect(load, &QPushButton::clicked, [list, form, filter] {
      const QString name = QFileDialog::getOpenFileName(form, QStringLiteral("Load a list"), QString(), filter);
      if (!name.isEmpty()) list->LoadList(reinterpret_cast<const char16_t*>(name.utf16()), MD_TRUE);
    });
    QObject::connect(save, &QPushButton::clicked, [list, form, filter] {
      const QString name = QFileDialog::getSaveFileName(form, QStringLiteral("Save the list"), QString(), filter);
      if (!name.isEmpty()) list->SaveList(reinterpret_cast<const char16_t*>(name.utf16()));
    });
    files->addWidget(load);
    files->addWidget(save);
    files->addStretch(1);
    layout->addWidget(shuffle);
    layout->addWidget(repeat);
    layout->addLayout(files);
    layout->addStretch(1);
    return form;
  }

  IMDKernel* FKernel;  // outlives its pages
};

}  // namespace

// Creation goes through MDCreate<TPlaylistModule>, and the last field hands
// RegisterPlaylistActions over with the module's description.
const TMDModuleInfo kPlaylistModule{u"Playlist", u"Plays a list of files and streams one after another",
                                    u"https://midavo.example.org/playlist", MDMakeVersion(1, 0, 0, 0), 0, 0,
                                    &MDCreate<TPlaylistModule>, nullptr, &RegisterPlaylistActions};

MD_EXPORT_MODULES(kPlaylistModule)
MD_EXPORT_PAGES(kPage)
