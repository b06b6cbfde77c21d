/*
 * Picks the command-line item the player window opens, and lets it take precedence over the
 * one-time file opened at start.
 */
#include "UPlayerCommandLine.h"

#include <string>

#include "UMDPlugin.h"

QString MDPlayerCommandLineItem(IMDKernel* kernel, int32_t batch) {
  auto line = TComPtr<IMDCommandLine>::Query(kernel);
  if (!line) return {};
  int32_t count = 0;
  BOOL32 enqueue = MD_FALSE;
  // Nothing when the batch cannot be read, is empty or is marked to enqueue.
  if (MD_FAILED(line->GetBatchInfo(batch, &count, &enqueue)) || count <= 0 || enqueue)
    return {};
  // A playlist module, when one runs, owns the queue and says what plays.
  if (MDFindModule<IMDModule>(kernel, u"Playlist")) return {};
  // Only the batch's first item is opened.
  const std::u16string item = MDCommandLineItem(line.Get(), batch, 0);
  if (item.empty()) return {};
  return QString::fromStdU16String(item);
}

void MDPlayerPreferCommandLine(IMDKernel* kernel) {
  if (MDPlayerCommandLineItem(kernel, 0).isEmpty()) return;
  if (auto settings = TComPtr<IMDSettings>::Query(kernel))
    settings->WriteString(u"PlayerWindow", u"OpenAtStart", u"");
}
