#include "UPlayerCommandLine.h"

#include <string>
#include <string_view>

namespace {

bool PlaylistRuns(IMDKernel* kernel) {
  auto walker = TComPtr<IMDEnumModules>::Query(kernel);
  if (!walker) return false;
  for (int step = 0; step < 1000; ++step) {
    IMDModule* next = nullptr;
    const HRESULT hr = walker->Next(&next);
    if (hr == E_MODULES_CHANGED) {
      walker->Reset();
      continue;
    }
    if (hr != S_OK || !next) return false;
    auto module = TComPtr<IMDModule>::Adopt(next);
    TMDModuleInfo info{};
    if (MD_SUCCEEDED(module->GetModuleInfo(&info)) && info.Name &&
        std::u16string_view(info.Name) == u"Playlist")
      return true;
  }
  return false;
}

}  // namespace

QString MDPlayerCommandLineItem(IMDKernel* kernel, int32_t batch) {
  auto line = TComPtr<IMDCommandLine>::Query(kernel);
  if (!line) return {};
  int32_t count = 0;
  BOOL32 enqueue = MD_FALSE;
  if (MD_FAILED(line->GetBatchInfo(batch, &count, &enqueue)) || count <= 0 || enqueue)
    return {};
  if (PlaylistRuns(kernel)) return {};
  int32_t length = 0;
  if (MD_FAILED(line->GetItem(batch, 0, nullptr, 0, &length)) || length <= 0) return {};
  std::u16string item(static_cast<size_t>(length) + 1, u'\0');
  if (line->GetItem(batch, 0, item.data(), length + 1, &length) != S_OK) return {};
  item.resize(static_cast<size_t>(length));
  return QString::fromStdU16String(item);
}

void MDPlayerPreferCommandLine(IMDKernel* kernel) {
  if (MDPlayerCommandLineItem(kernel, 0).isEmpty()) return;
  if (auto settings = TComPtr<IMDSettings>::Query(kernel))
    settings->WriteString(u"PlayerWindow", u"OpenAtStart", u"");
}
