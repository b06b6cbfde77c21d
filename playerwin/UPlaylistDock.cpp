// UPlaylistDock.cpp - the player window's list.
#include "UPlaylistDock.h"

#include <QAbstractItemModel>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QListView>
#include <QToolButton>
#include <QVBoxLayout>
#include <mutex>

#include "UMDPlugin.h"
#include "UPlaylistListModel.h"

// Receives the module's open requests and hands them to the dock on the main thread.
class TDockOpener final : public TMDComImpl<TMDComObject, IMDMessageSink> {
 public:
  // Holds the dock as a raw pointer. Detach clears it under FLock, so a request that arrives after
  // the dock has gone finds nil and is refused.
  explicit TDockOpener(TPlaylistDock* dock) : FDock(dock) {}
  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDMessageSink) return MDHandOut<IMDMessageSink>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  // Runs on the module's thread. Only an MDPL_OPEN that carries a location in Param4 is taken;
  // anything else answers E_FAIL. The location is copied into a QString before the call is queued,
  // so the queued lambda does not point into the message.
  HRESULT MDCALL HandleMessage(const TMDMessage* msg) override {
    return MDGuard([&]() -> HRESULT {
      if (!msg || msg->Msg != MDPL_OPEN || !msg->Param4) return E_FAIL;
      const int index = msg->Param1;
      const QString location = QString::fromUtf16(reinterpret_cast<const char16_t*>(msg->Param4));
      // Holding the lock while FDock is read and the call is queued keeps Detach from clearing it
      // between the check and the queueing. The queued call runs later on the main thread, with
      // the dock as its context object.
      std::lock_guard<std::mutex> guard(FLock);
      if (!FDock) return E_FAIL;
      TPlaylistDock* dock = FDock;
      QMetaObject::invokeMethod(dock, [dock, index, location] { dock->OpenEntry(index, location); },
                                Qt::QueuedConnection);
      return S_OK;
    });
  }
  // Called from the dock's destructor, after the module has been told to drop the opener.
  void Detach() {
    std::lock_guard<std::mutex> guard(FLock);
    FDock = nullptr;
  }

 private:
  std::mutex FLock;
  TPlaylistDock* FDock;  // guarded by FLock; nil once the dock goes
};


// Finds the module by the name "Playlist" and returns nil when it is not there, so the caller has
// to cope with having no dock.
TPlaylistDock* TPlaylistDock::Create(QWidget* window, IMDKernel* kernel, TOpenFunc open) {
  auto list = MDFindModule<IMDPlaylist>(kernel, u"Playlist");
  if (!list) return nullptr;
  return new TPlaylistDock(window, std::move(list), std::move(open));
}

TPlaylistDock* TPlaylistDock::Create(QWidget* window, IMDPlaylist* list, TOpenFunc open) {
  if (!list) return nullptr;
  return new TPlaylistDock(window, TComPtr<IMDPlaylist>(list), std::move(open));
}

TPlaylistDock::TPlaylistDock(QWidget* window, TComPtr<IMDPlaylist> list, TOpenFunc open)
    : QDockWidget(QStringLiteral("Playlist"), window), FList(std::move(list)), FOpen(std::move(open)) {
  setObjectName(QStringLiteral("PlaylistDock"));
  auto* body = new QWidget(this);
  body->setObjectName(QStringLiteral("PlaylistBody"));
  body->setAttribute(Qt::WA_StyledBackground);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(4, 4, 4, 4);
  FModel = new TPlaylistListModel(FList, this);
  FView = new QListView(body);
  FView->setObjectName(QStringLiteral("PlaylistView"));
  FView->setModel(FModel);
  FView->setUniformItemSizes(true);
  FView->setSelectionMode(QAbstractItemView::ExtendedSelection);
  FView->setDragDropMode(QAbstractItemView::InternalMove);
  FView->setDefaultDropAction(Qt::MoveAction);
  FView->setDragDropOverwriteMode(false);
  layout->addWidget(FView, 1);
  auto* bar = new QHBoxLayout;
  // Makes a tool button in the body, wires its click to the action, adds it to the bar and returns
  // it, so the caller can add a tooltip or make it checkable.
  auto button = [&](const QString& text, const QString& name, auto action) {
    auto* b = new QToolButton(body);
    b->setText(text);
    b->setObjectName(name);
    connect(b, &QToolButton::clicked, this, action);
    bar->addWidget(b);
    return b;
  };
  button(QStringLiteral("+"), QStringLiteral("PLAddFiles"), [this] { PickFiles(); })->setToolTip(QStringLiteral("Add files"));
  button(QStringLiteral("+\u2026"), QStringLiteral("PLAddFolder"), [this] { PickFolder(); })->setToolTip(QStringLiteral("Add a folder"));
  button(QStringLiteral("URL"), QStringLiteral("PLAddUrl"), [this] { PickUrl(); })->setToolTip(QStringLiteral("Add an address"));
  button(QStringLiteral("\u2212"), QStringLiteral("PLRemove"), [this] { RemoveSelected(); })->setToolTip(QStringLiteral("Remove"));
  bar->addStretch(1);
  button(QStringLiteral("Previous"), QStringLiteral("PLPrevious"), [this] { FList->Previous(); })->setToolTip(QStringLiteral("Previous"));
  button(QStringLiteral("Next"), QStringLiteral("PLNext"), [this] { FList->Next(); })->setToolTip(QStringLiteral("Next"));
  // Flips the module's own shuffle state rather than the button's check mark. UpdateModes sets the
  // mark from the module once the change count moves.
  FShuffle = button(QStringLiteral("Shuffle"), QStringLiteral("PLShuffle"), [this] {
    BOOL32 on = 0;
    FList->GetShuffle(&on);
    FList->SetShuffle(on ? 0 : MD_TRUE);
  });
  FShuffle->setCheckable(true);
  // Cycles the module's repeat mode 0 → 1 → 2 → 0. UpdateModes labels these off, all and one.
  FRepeat = button(QStringLiteral("Repeat"), QStringLiteral("PLRepeat"), [this] {
    int32_t mode = 0;
    FList->GetRepeat(&mode);
    FList->SetRepeat((mode + 1) % 3);
  });
  layout->addLayout(bar);
  // Dark like the window's control bar, also when the dock floats on its own: light text on the
  // list's buttons and its title, and Shuffle shows whether it is on.
  setStyleSheet(QStringLiteral("QDockWidget { color: #ddd; } "
                               "QDockWidget::title { background: #232323; padding: 4px; }"));
  body->setStyleSheet(QStringLiteral("QWidget#PlaylistBody { background: #1b1b1b; } "
                                     "QToolButton { color: #ddd; } "
                                     "QToolButton:checked { background: #2d6fb5; color: white; }"));
  setWidget(body);

  // Activating a row only asks the module to play it. The module then asks for the open through
  // the opener, which reaches OpenEntry.
  connect(FView, &QListView::activated, this, [this](const QModelIndex& index) { FList->PlayIndex(index.row()); });

  // Registered only after the buttons exist, because OpenEntry and Refresh use them.
  FOpener = TComPtr<TDockOpener>(new TDockOpener(this));
  FList->SetOpener(FOpener.Get());
  FRetry.setSingleShot(true);
  FRetry.setInterval(100);
  connect(&FRetry, &QTimer::timeout, this, [this] { OpenEntry(FRetryIndex, FRetryLocation); });
  connect(&FPoll, &QTimer::timeout, this, [this] { Refresh(false); });
  // Polls every 50 ms. Refresh(false) does nothing until the module's change count moves.
  FPoll.start(50);
  // Forced, because FShown starts at 0 and the module's count may already be 0, which would hide
  // its first contents.
  Refresh(true);
}

// Unregisters first so the module sends no new requests, then detaches so a request already inside
// HandleMessage queues nothing more.
TPlaylistDock::~TPlaylistDock() {
  FList->SetOpener(nullptr);
  FOpener->Detach();
}

// Works from the module's change count. For example, with FShown 7: a count of 7 returns at once,
// and a count of 8 syncs the model and the Shuffle and Repeat buttons.
void TPlaylistDock::Refresh(bool force) {
  const uint32_t changes = FList->GetChangeCount();
  if (!force && changes == FShown) return;
  FShown = changes;
  FModel->Sync();
  UpdateModes();
}

void TPlaylistDock::UpdateModes() {
  BOOL32 on = 0;
  FList->GetShuffle(&on);
  FShuffle->setChecked(on != 0);
  int32_t mode = 0;
  FList->GetRepeat(&mode);
  // The clamp maps an unexpected mode onto a label, e.g. 5 shows "Repeat one" and -1 shows "Repeat
  // off".
  static const QString kNames[] = {QStringLiteral("Repeat off"), QStringLiteral("Repeat all"), QStringLiteral("Repeat one")};
  FRepeat->setText(kNames[std::clamp(mode, 0, 2)]);
}

// Stops any pending retry, so the newest request replaces an older one. A Busy answer is retried
// every 100 ms; the count check lets 99 retries through (about 10 s) before the entry is reported
// as failed. Started or Refused resets the count.
void TPlaylistDock::OpenEntry(int index, const QString& location) {
  FRetry.stop();
  const TOpenResult result = FOpen ? FOpen(location) : TOpenResult::Refused;
  if (result == TOpenResult::Started) {
    FRetries = 0;
  } else if (result == TOpenResult::Busy && ++FRetries < 100) {
    FRetryIndex = index;
    FRetryLocation = location;
    FRetry.start();
  } else {
    FRetries = 0;
    FList->ReportOpenFailed(index, u"the window could not open it");
  }
}

// The strings stay alive in `texts` until AddItems returns. The pointers are taken in a second
// pass because growing `texts` can move its strings and change what c_str returns.
void TPlaylistDock::Add(const QStringList& items) {
  std::vector<std::u16string> texts;
  std::vector<const char16_t*> pointers;
  for (const QString& item : items) texts.push_back(item.toStdU16String());
  for (const auto& t : texts) pointers.push_back(t.c_str());
  FList->AddItems(pointers.data(), static_cast<int32_t>(pointers.size()), -1);
}

void TPlaylistDock::PickFiles() {
  const QStringList files = QFileDialog::getOpenFileNames(this, QStringLiteral("Add files"));
  if (!files.isEmpty()) Add(files);
}

void TPlaylistDock::PickFolder() {
  const QString folder = QFileDialog::getExistingDirectory(this, QStringLiteral("Add a folder"));
  if (!folder.isEmpty()) Add({folder});
}

void TPlaylistDock::PickUrl() {
  bool ok = false;
  const QString url = QInputDialog::getText(this, QStringLiteral("Add an address"), QStringLiteral("Address:"),
                                            QLineEdit::Normal, QString(), &ok);
  // An empty or blank address is dropped; otherwise the trimmed text is added.
  if (ok && !url.trimmed().isEmpty()) Add({url.trimmed()});
}

// Rows are removed from the highest down, so each removal leaves the rows still to go where they
// were. For example, with 2 and 5 selected, row 5 goes first, then row 2.
void TPlaylistDock::RemoveSelected() {
  QList<int> rows;
  for (const QModelIndex& index : FView->selectionModel()->selectedIndexes()) rows << index.row();
  std::sort(rows.begin(), rows.end(), std::greater<int>());
  for (int row : rows) FList->RemoveItem(row);
}
