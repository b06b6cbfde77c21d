// Base objects, events, the message queue and the file and text helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "UMDBase.h"

namespace {

// A counted object that records its destruction.
struct TProbe final : TMDComImpl<TMDComObject, IMDMessageSink> {
  // Destroyed is only borrowed. The counter must outlive the probe, because the destructor
  // increments it through this pointer. The tests keep the atomic on the stack and drop the last
  // reference before it goes out of scope.
  explicit TProbe(std::atomic<int>* destroyed) : Destroyed(destroyed) {}
  ~TProbe() override { ++*Destroyed; }
  // Answers IID_IMDMessageSink itself and passes every other id to TMDComObject, which supplies
  // IUnknown. The test below expects both routes to give the same identity, and each successful
  // answer to add one to the single shared count.
  HRESULT MDCALL QueryInterface(const GUID& iid, void** obj) override {
    return MDQueryGuard(obj, [&]() -> HRESULT {
      if (iid == IID_IMDMessageSink) return MDHandOut<IMDMessageSink>(this, obj);
      return TMDComObject::QueryInterface(iid, obj);
    });
  }
  // Ignores the message: the probe exists only to be counted and destroyed.
  HRESULT MDCALL HandleMessage(const TMDMessage*) override { return S_OK; }
  std::atomic<int>* Destroyed;
};

TEST(ObjectBases, BaseObjectIgnoresCountingAndAnswersOnlyIUnknown) {
  TBaseObject object;
  // TBaseObject does no counting: AddRef and Release both report 1. A release past zero leaves the
  // object alive, which is why a stack instance is safe to use here.
  EXPECT_EQ(object.AddRef(), 1u);
  EXPECT_EQ(object.Release(), 1u);
  EXPECT_EQ(object.Release(), 1u);  // still usable
  // out is preset to a non-null value so the test can see that a refused query clears it to
  // nullptr.
  void* out = &object;
  EXPECT_EQ(object.QueryInterface(IID_IMDKernel, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(object.QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IUnknown*>(&object));
}

TEST(ObjectBases, ComObjectHasOneIdentityAndOneCount) {
  std::atomic<int> destroyed{0};
  // The probe starts in a unique_ptr so that a failing ASSERT before the release still frees it.
  // Ownership passes to the COM count only after the first query succeeds.
  auto probe = std::make_unique<TProbe>(&destroyed);
  IMDMessageSink* sink = nullptr;
  ASSERT_EQ(probe->QueryInterface(IID_IMDMessageSink, reinterpret_cast<void**>(&sink)), S_OK);
  TProbe* raw = probe.release();
  // The count is 1 right after one successful query, so a freshly built probe starts at zero and
  // QueryInterface adds one.
  EXPECT_EQ(raw->RefCount(), 1);

  IUnknown* viaSink = nullptr;
  IUnknown* viaObject = nullptr;
  ASSERT_EQ(sink->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaSink)), S_OK);
  ASSERT_EQ(raw->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaObject)), S_OK);
  EXPECT_EQ(viaSink, viaObject);
  // Two more IUnknown answers take the count from 1 to 3. This shows that the sink and the object
  // share one counter rather than one each.
  EXPECT_EQ(raw->RefCount(), 3);

  void* none = raw;
  EXPECT_EQ(sink->QueryInterface(IID_IMDKernel, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  // Releases go 3 to 2 to 1 without destroying the probe. Only the last one, through the sink,
  // reaches 0 and runs the destructor, once.
  EXPECT_EQ(viaSink->Release(), 2u);
  EXPECT_EQ(viaObject->Release(), 1u);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(sink->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
}

TEST(ObjectBases, ConcurrentReleaseDestroysExactlyOnce) {
  // Fifty rounds give the release race more chances to show a double or a missed destruction.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> destroyed{0};
    auto* probe = new TProbe(&destroyed);
    constexpr int kThreads = 4, kRefs = 200;
    // The count starts at zero, so 4 × 200 = 800 AddRefs are matched by exactly 800 Releases
    // across the threads. The last of them, whichever thread makes it, must destroy the probe.
    for (int i = 0; i < kThreads * kRefs; ++i) probe->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kRefs; ++i) probe->Release();
      });
    for (auto& t : threads) t.join();
    // A value of 2 here would mean two threads each saw the count reach zero.
    EXPECT_EQ(destroyed, 1);
  }
}

TEST(Events, ManualStaysSetAutoResetsOnWait) {
  // true makes a manual-reset event and false an auto-reset one. Wait(0) polls without blocking.
  TEvent manual(true), automatic(false);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  automatic.Set();
  EXPECT_TRUE(automatic.Wait(0));
  // The successful Wait above consumed the auto-reset event's signal, so a second poll finds it
  // clear.
  EXPECT_FALSE(automatic.Wait(0));
}

TEST(Events, WaitAnyPrefersTheFirstListed) {
  // Both events share one hub, which is what lets WaitAny watch them together.
  auto hub = std::make_shared<TEventHub>();
  TEvent first(true, hub), second(true, hub);
  // -1 means that none of the listed events was set within the zero timeout.
  EXPECT_EQ(TEvent::WaitAny({&first, &second}, 0), -1);
  second.Set();
  EXPECT_EQ(TEvent::WaitAny({&first, &second}, 0), 1);
  first.Set();
  // With both events set, the lower index in the list wins, even though the second one was set
  // earlier.
  EXPECT_EQ(TEvent::WaitAny({&first, &second}, 0), 0);
}

TMDMessage Message(uint32_t msg, int32_t p1 = 0, int32_t p2 = 0) {
  // Value-initialising the message zeroes every field that the three parameters do not set.
  TMDMessage m{};
  m.Msg = msg;
  m.Param1 = p1;
  m.Param2 = p2;
  return m;
}

// Takes until a message arrives (a Take may come back empty-handed with E_FAIL).
int32_t TakeOne(TThreadCommandQueue& queue, TMDMessage* out) {
  // E_FAIL means the Take returned without a message, so retry. Any other result is returned: 0
  // for a message, and 1 once the queue is terminated, as the tests expect.
  for (;;) {
    const int32_t r = queue.Take(out);
    if (r != E_FAIL) return r;
  }
}

TEST(Queue, FourPostingThreadsLoseNothingAndKeepEachThreadsOrder) {
  TThreadCommandQueue queue;
  // 4 threads × 20000 = 80000 messages, all taken on this thread.
  constexpr int kThreads = 4, kPerThread = 20000;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const TMDMessage m = Message(0x100, t, i);
        queue.Post(&m);
      }
    });
  // next[t] is the Param2 expected next from thread t. Interleaving across threads is free, but
  // the order within one thread must hold.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    TMDMessage m{};
    ASSERT_EQ(TakeOne(queue, &m), 0);
    ASSERT_EQ(m.Param2, next[m.Param1]) << "thread " << m.Param1;
    ++next[m.Param1];
  }
  // The posters are joined only after every message is taken; TakeOne blocks whenever the queue
  // runs empty meanwhile.
  for (auto& t : posters) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST(Queue, TerminateWinsOverQueuedMessagesAndPostAfterwardsIsAccepted) {
  auto queue = std::make_unique<TThreadCommandQueue>();
  for (int i = 0; i < 3; ++i) {
    const TMDMessage m = Message(0x100, i);
    queue->Post(&m);
  }
  TMDMessage m{};
  // One of the three queued messages is taken normally before Terminate, and it is the first one
  // posted.
  ASSERT_EQ(queue->Take(&m), 0);
  EXPECT_EQ(m.Param1, 0);
  queue->Terminate();
  const TMDMessage late = Message(0x101);
  queue->Post(&late);
  // After Terminate, Take returns 1 at once, even though two earlier messages and the late one are
  // still queued. The second call shows that it keeps doing so.
  EXPECT_EQ(queue->Take(&m), 1);
  EXPECT_EQ(queue->Take(&m), 1);
  queue.reset();  // frees the three messages never taken (ASan checks)
}

TEST(Queue, TakeBlocksUntilPostOrTerminate) {
  TThreadCommandQueue queue;
  auto taken = std::async(std::launch::async, [&] {
    TMDMessage m{};
    return std::make_pair(TakeOne(queue, &m), m.Param1);
  });
  // The 50 ms timeout shows that the Take is blocked on an empty queue and not returning early.
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const TMDMessage m = Message(0x100, 42);
  queue.Post(&m);
  // 0 with Param1 42 means the waiting Take received exactly the message posted.
  EXPECT_EQ(taken.get(), std::make_pair(0, 42));

  auto terminated = std::async(std::launch::async, [&] {
    TMDMessage out{};
    return TakeOne(queue, &out);
  });
  EXPECT_EQ(terminated.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  queue.Terminate();
  // Terminate wakes a Take that is already blocked, and it returns 1.
  EXPECT_EQ(terminated.get(), 1);
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl holds the created folder's name afterwards.
    char tmpl[] = "/tmp/midavo-base-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    Dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  std::string Dir;
};

TEST_F(Files, FileAgePacksLocalTimeAsDosDateTime) {
  const std::string file = Dir + "/a.so";
  std::ofstream(file) << "x";
  // 2024-03-05 14:32:06 local time.
  std::tm t{};
  // tm_year counts from 1900 (124 → 2024) and tm_mon from zero (2 → March).
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 32;
  t.tm_sec = 6;
  // -1 lets mktime decide whether daylight saving time applies, so the result is plain local time.
  t.tm_isdst = -1;
  const time_t when = std::mktime(&t);
  // Access and modification times are both set to the chosen moment.
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // DOS date: years since 1980 from bit 9, month from bit 5, day in the low 5 bits. Here (44 << 9)
  // | (3 << 5) | 5 = 22629.
  const uint32_t date = (2024 - 1980) << 9 | 3 << 5 | 5;
  // DOS time keeps seconds halved, so 6 s is stored as 3. Here 14 << 11 | 32 << 5 | 3 = 29699.
  const uint32_t time = 14 << 11 | 32 << 5 | 3;
  EXPECT_EQ(static_cast<uint32_t>(FileAge(MDToUtf16(file).c_str())), date << 16 | time);
  // A wildcard that matches only this file yields the same age as naming the file.
  EXPECT_EQ(FileAge(MDToUtf16(Dir + "/*.so").c_str()), FileAge(MDToUtf16(file).c_str()));

  struct timespec old[2] = {{0, 0}, {0, 0}};  // 1970: outside the DOS range
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  // A time before 1980 cannot be packed, so FileAge returns -1 even though the file exists.
  EXPECT_EQ(FileAge(MDToUtf16(file).c_str()), -1);
  EXPECT_TRUE(FileExists(MDToUtf16(file).c_str()));  // still there
}

TEST_F(Files, FileExistsOnlyForFiles) {
  const std::string file = Dir + "/plug.so";
  std::ofstream(file) << "x";
  std::filesystem::create_directory(Dir + "/folder.so");
  std::filesystem::create_symlink(Dir + "/gone", Dir + "/dangling.so");
  std::filesystem::create_symlink(file, Dir + "/link.so");
  // Only regular files count, and a symlink counts when it resolves to one. Folders, dangling
  // links, missing names and a null pointer all give false.
  EXPECT_TRUE(FileExists(MDToUtf16(file).c_str()));
  EXPECT_TRUE(FileExists(MDToUtf16(Dir + "/link.so").c_str()));
  EXPECT_FALSE(FileExists(MDToUtf16(Dir + "/folder.so").c_str()));
  EXPECT_FALSE(FileExists(MDToUtf16(Dir + "/dangling.so").c_str()));
  EXPECT_FALSE(FileExists(MDToUtf16(Dir + "/missing.so").c_str()));
  EXPECT_FALSE(FileExists(static_cast<const char16_t*>(nullptr)));
}

TEST(Texts, StripSpacesRemovesBlanksOnly) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"Basic Kernel Settings", u"BasicKernelSettings"},
      {u"NoBlanks", u"NoBlanks"},
      {u"  a\tb \n", u"a\tb\n"},
      {u"", u""},
  };
  // The structured binding copies each pair, so StripSpaces changes the copy and not the const
  // table.
  for (auto [in, want] : cases) {
    StripSpaces(in);
    EXPECT_EQ(in, want);
  }
}

TEST(Texts, UrlSchemeIsALetterThenSchemeCharactersBeforeColonSlashSlash) {
  const struct {
    const char* Text;
    const char* Scheme;
  } cases[] = {
      {"http://host/x.mp3", "http"},   {"HTTPS://h/", "HTTPS"},        {"mdsf://h:1/s", "mdsf"},
      {"svn+ssh://h/", "svn+ssh"},     {"a.b-c://x", "a.b-c"},         {"c://x", "c"},
      {"/music/a://b.mp3", ""},        {"://host", ""},                {"1http://h/", ""},
      {"ht tp://h/", ""},              {"http:/host", ""},             {"music.mp3", ""},
      {"file:///m/a.mp3", "file"},     {"", ""},
  };
  for (const auto& c : cases) {
    // The narrow and UTF-16 overloads are checked against the same table. So a scheme must start
    // with a letter, continue with letters, digits, '+', '.' or '-', and be followed by "://";
    // anything else gives "".
    EXPECT_EQ(MDUrlScheme(std::string_view(c.Text)), c.Scheme) << c.Text;
    EXPECT_EQ(MDToUtf8(MDUrlScheme(std::u16string_view(MDToUtf16(c.Text)))), c.Scheme) << c.Text;
  }
}

TEST(Texts, Utf16AndUtf8RoundTripAndRepairBadInput) {
  const std::u16string samples[] = {u"", u"Play", u"Grüße", u"音楽", u"\U0001F3B5 note"};
  for (const auto& s : samples) EXPECT_EQ(MDToUtf16(MDToUtf8(s)), s);
  // A lone high surrogate becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(MDToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  // A lead byte cut off at the end of the text becomes one replacement character.
  EXPECT_EQ(MDToUtf16("a\xC3"), u"a\uFFFD");
  // Both bytes of the overlong form are replaced, one U+FFFD each.
  EXPECT_EQ(MDToUtf16("\xC0\x80"), u"\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(MDToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

}  // namespace
