#include "core/channel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "core/heartbeat.hpp"
#include "core/lang.hpp"
#include "support/support.hpp"
#include "sys/errors.hpp"
#include "sys/stream.hpp"

namespace kv {
namespace {

// Two connected ends; every channel test runs over each transport.
struct Ends {
  std::shared_ptr<ByteStream> a, b;
};

using Transport = std::function<Ends()>;

Ends pipeEnds() {
  auto p1 = makePipe().value();
  auto p2 = makePipe().value();
  Ends e;
  e.a = FdStream::open(std::move(p1.read), std::move(p2.write)).value();
  e.b = FdStream::open(std::move(p2.read), std::move(p1.write)).value();
  return e;
}

Ends socketEnds() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Ends e;
  e.a = FdStream::open(UniqueFd(sv[0]), UniqueFd(-1)).value();
  e.b = FdStream::open(UniqueFd(sv[1]), UniqueFd(-1)).value();
  return e;
}

Ends memoryEnds() {
  auto [a, b] = memoryPipePair(1 << 16);
  return {std::move(a), std::move(b)};
}

struct LangGuard {
  ~LangGuard() { setLang(""); }
};

class ChannelTest : public ::testing::TestWithParam<std::pair<const char*, Transport>> {
 protected:
  void SetUp() override {
    ends_ = GetParam().second();
    left_ = std::make_unique<Channel>(ends_.a, "left");
    right_ = std::make_unique<Channel>(ends_.b, "right");
  }
  Ends ends_;
  std::unique_ptr<Channel> left_, right_;
  LangGuard lang_;
};

TEST_P(ChannelTest, FramesAndRecordsArriveInOrder) {
  std::thread writer([&] {
    ASSERT_TRUE(left_->sendMsg('H', OKMsg{"<a&b>"}));
    ASSERT_TRUE(left_->send('D', ""));
    std::string big(3 * Channel::kBufferSize + 17, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(left_->send('D', big));
    ASSERT_TRUE(left_->send('Z', "tail"));
    ASSERT_TRUE(left_->flush());
  });
  auto rec = recvAs<OKMsg>(*right_, 'H');
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->abs, "<a&b>");
  auto empty = right_->recv();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->type, 'D');
  EXPECT_TRUE(empty->payload.empty());
  auto big = right_->recv();
  ASSERT_TRUE(big.has_value());
  ASSERT_EQ(big->payload.size(), 3 * Channel::kBufferSize + 17);
  for (std::size_t i = 0; i < big->payload.size(); i += 4099)
    ASSERT_EQ(big->payload[i], static_cast<char>(i * 7)) << i;
  auto tail = right_->recv();
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->payload, "tail");
  writer.join();
  // Headers are counted: 5 bytes per frame.
  EXPECT_EQ(left_->wire(), 4 * 5 + static_cast<std::int64_t>(json::encode(OKMsg{"<a&b>"}).size()) +
                               static_cast<std::int64_t>(3 * Channel::kBufferSize + 17) + 4);
}

TEST_P(ChannelTest, LargestPayloadPassesAndOneMoreIsRefusedUntouched) {
  std::string max(Channel::kMaxPayload, 'm');
  std::thread writer([&] {
    auto tooBig = left_->send('D', std::string(Channel::kMaxPayload + 1, 'n'));
    ASSERT_FALSE(tooBig.has_value());
    EXPECT_EQ(tooBig.error().kind(), ErrorKind::Proto);
    EXPECT_EQ(tooBig.error().text(), "Protokollfehler: Nachricht zu groß");
    EXPECT_EQ(left_->wire(), 0);
    ASSERT_TRUE(left_->send('D', max));
    ASSERT_TRUE(left_->send('K', "after"));
    ASSERT_TRUE(left_->flush());
  });
  auto f = right_->recv();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->payload.size(), Channel::kMaxPayload);
  auto after = right_->recv();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->type, 'K');
  EXPECT_EQ(after->payload, "after");
  writer.join();
}

TEST_P(ChannelTest, ReceiveLimitIsInclusive) {
  right_->setLimit(Channel::kAuthLimit);
  std::thread writer([&] {
    ASSERT_TRUE(left_->send('1', std::string(4096, 'a')));
    ASSERT_TRUE(left_->send('1', std::string(4097, 'a')));
    (void)left_->flush();
  });
  auto ok = right_->recv();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->payload.size(), 4096u);
  auto refused = right_->recv();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Proto);
  EXPECT_EQ(refused.error().text(), "Protokollfehler: Frame zu groß");
  right_->close();
  writer.join();
}

TEST_P(ChannelTest, ErrorFramesBecomeRemoteErrors) {
  std::thread writer([&] {
    left_->sendErr("");
    ASSERT_TRUE(left_->send('E', "{not json"));
    ASSERT_TRUE(left_->send('E', ""));
    left_->sendErr("Platte voll");
    ASSERT_TRUE(left_->sendMsg('C', OKMsg{}));
    ASSERT_TRUE(left_->flush());
  });
  auto e1 = recvAs<OKMsg>(*right_, 'S');
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().kind(), ErrorKind::Remote);
  EXPECT_EQ(e1.error().text(), "Gegenseite: ");
  auto e2 = recvAs<OKMsg>(*right_, 'S');
  EXPECT_EQ(e2.error().text(), "Gegenseite: unbekannter Fehler");
  auto e3 = recvAs<OKMsg>(*right_, 'S');
  EXPECT_EQ(e3.error().text(), "Gegenseite: ");
  auto e4 = recvAs<OKMsg>(*right_, 'S');
  EXPECT_EQ(e4.error().message(), "Platte voll");
  setLang("en");
  EXPECT_EQ(e4.error().text(), "Remote side: Platte voll");
  setLang("de");
  auto wrong = recvAs<OKMsg>(*right_, 'S');
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Proto);
  EXPECT_EQ(wrong.error().text(), "Protokollfehler: erwartet 'S', erhalten 'C'");
  setLang("en");
  EXPECT_EQ(wrong.error().text(), "Protokollfehler: erwartet 'S', erhalten 'C'");  // fixed when built
  writer.join();
}

TEST_P(ChannelTest, EndOfStreamInsideAFrameIsConnLost) {
  const std::string cuts[] = {std::string("D\0\0", 3), std::string("D\0\0\0\x10" "abc", 8)};
  for (const auto& cut : cuts) {
    SetUp();
    ASSERT_TRUE(ends_.a->writeAll(cut));
    ends_.a->close();
    left_.reset();
    ends_.a.reset();
    auto r = right_->recv();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::ConnLost);
    EXPECT_EQ(r.error().text(), "Verbindung wurde getrennt");
    // The first loss sticks: sending now reports the same loss.
    auto s = right_->send('Q', "{}");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), ErrorKind::ConnLost);
  }
}

TEST_P(ChannelTest, CloseFromAnotherThreadEndsABlockedReceive) {
  int closes = 0;
  Channel ch(ends_.b, "x", [&] {
    ++closes;
    ends_.b->close();
  });
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ch.close();
    ch.close();
  });
  auto r = ch.recv();
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ConnLost);
  EXPECT_EQ(closes, 1);
}

// Bounds of a few hundred milliseconds instead of a minute, for one test.
struct ShortLiveness {
  explicit ShortLiveness(int silenceMs) { scaleLivenessForTests(std::chrono::milliseconds(silenceMs)); }
  ~ShortLiveness() { scaleLivenessForTests(std::chrono::milliseconds(0)); }
};

TEST_P(ChannelTest, AReceiveFromAPeerThatSaysNothingIsGivenUp) {
  ShortLiveness shortly(300);
  Heartbeat watch(*right_, true);
  // The peer is connected and reads, but never writes: a connection held
  // open by something in between that forwards nothing.
  auto r = right_->recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::ConnLost);
  EXPECT_EQ(r.error().text(), "Verbindung wurde getrennt (es kommen keine Daten mehr an)");
  EXPECT_TRUE(watch.expired());
  // Every later use reports the same loss.
  EXPECT_EQ(right_->send('D', "x").error().text(), r.error().text());
}

TEST_P(ChannelTest, KeepAlivesCarryAQuietPeerAndAreNeverSeenByTheReader) {
  ShortLiveness shortly(300);
  Heartbeat waiting(*right_, true);
  std::thread busy([&] {
    // A side that computes for several bounds says nothing but keep-alives.
    Heartbeat quiet(*left_, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(left_->send('D', "late"));
    ASSERT_TRUE(left_->flush());
  });
  auto r = right_->recv();
  busy.join();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->type, 'D');
  EXPECT_EQ(r->payload, "late");
  EXPECT_FALSE(waiting.expired());
}

TEST_P(ChannelTest, ASideBusyWithoutWaitingIsNotCutByItsOwnWatch) {
  ShortLiveness shortly(200);
  // Nothing arrives, but nothing waits for it either: only a waiting read
  // or write counts, so a side that computes is not cut by its own watch.
  Heartbeat watch(*right_, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(watch.expired());
  ASSERT_TRUE(left_->send('D', "x"));
  ASSERT_TRUE(left_->flush());
  auto r = right_->recv();
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

INSTANTIATE_TEST_SUITE_P(Transports, ChannelTest,
                         ::testing::Values(std::make_pair("pipe", Transport(pipeEnds)),
                                           std::make_pair("socket", Transport(socketEnds)),
                                           std::make_pair("memory", Transport(memoryEnds))),
                         [](const auto& info) { return std::string(info.param.first); });

TEST(Errors, TextsFollowTheLanguageWhenAsked) {
  LangGuard guard;
  setLang("de");
  static const LocalText wrongKey{"Kopplungsschlüssel falsch", "wrong pairing key"};
  Error lost = Error::connLost(sysError(ECONNRESET, "read", "tcp 1.2.3.4"));
  Error eof = Error::connLost();
  Error fixed = Error::localized(wrongKey);
  Error proto = errProto("kaputt", "broken");
  EXPECT_EQ(lost.text(), "Verbindung wurde getrennt (Verbindung von der Gegenseite zurückgesetzt)");
  EXPECT_EQ(eof.text(), "Verbindung wurde getrennt");
  EXPECT_EQ(fixed.text(), "Kopplungsschlüssel falsch");
  setLang("en");
  EXPECT_EQ(lost.text(), "connection lost (connection reset by peer)");
  EXPECT_EQ(eof.text(), "connection lost");
  EXPECT_EQ(fixed.text(), "wrong pairing key");
  EXPECT_EQ(proto.text(), "Protokollfehler: kaputt");
  EXPECT_TRUE(Error::reported(fixed).is(wrongKey));
  EXPECT_EQ(Error::reported(Error::fatal("voll")).text(), "voll");
}

TEST(Errors, ShortFileErrorTexts) {
  LangGuard guard;
  setLang("de");
  struct Case {
    Error err;
    std::string de;
  };
  const Case cases[] = {
      {sysError(EACCES, "open", "/x"), "Zugriff verweigert"},
      {sysError(EPERM, "chown", "/x"), "Zugriff verweigert"},
      {sysError(ENOENT, "lstat", "/x"), "nicht gefunden"},
      {sysError(ENOSPC, "write", "/x"), "kein Platz mehr auf dem Datenträger"},
      {sysError(EXDEV, "rename", "/a", "/b"), "nicht über Dateisystemgrenzen hinweg möglich"},
      {Error::reported(sysError(EIO, "read", "/x")), "Ein-/Ausgabefehler"},
      {Error::plain("anders"), "anders"},
  };
  for (const auto& c : cases) EXPECT_EQ(errText(c.err), c.de) << c.err.text();
  EXPECT_EQ(errText(nullptr), "");
  EXPECT_EQ(sysError(ENOENT, "open", "/x/y").text(), "open /x/y: Datei oder Ordner nicht gefunden");
  setLang("en");
  EXPECT_EQ(errText(sysError(ENOENT, "lstat", "/x")), "not found");
  EXPECT_EQ(errText(sysError(ENOSPC, "write", "/x")), "no space left on device");
}

// The common system errors read German on the German screen; in English,
// and for the rare ones in both languages, the system's own words stay.
TEST(Errors, SystemTextsInBothLanguages) {
  LangGuard guard;
  struct Case {
    int code;
    const char* de;
    const char* en;
  };
  const Case cases[] = {
      {ENOENT, "Datei oder Ordner nicht gefunden", "no such file or directory"},
      {EACCES, "Zugriff verweigert", "permission denied"},
      {EPERM, "Vorgang nicht erlaubt", "operation not permitted"},
      {ENOTDIR, "kein Ordner", "not a directory"},
      {EISDIR, "ist ein Ordner", "is a directory"},
      {EROFS, "Dateisystem ist schreibgeschützt", "read-only file system"},
      {ENOSPC, "kein Platz mehr auf dem Datenträger", "no space left on device"},
      {EDQUOT, "Speicherkontingent überschritten", "disk quota exceeded"},
      {EEXIST, "existiert bereits", "file exists"},
      {ENOTEMPTY, "Ordner ist nicht leer", "directory not empty"},
      {ELOOP, "zu viele Ebenen symbolischer Links", "too many levels of symbolic links"},
      {ENAMETOOLONG, "Name zu lang", "file name too long"},
      {EBUSY, "Gerät oder Ressource belegt", "device or resource busy"},
      {EIO, "Ein-/Ausgabefehler", "input/output error"},
      {EMFILE, "zu viele offene Dateien", "too many open files"},
      {ENFILE, "zu viele offene Dateien im System", "too many open files in system"},
      {ETXTBSY, "Programmdatei wird gerade ausgeführt", "text file busy"},
      {EXDEV, "nicht über Dateisystemgrenzen hinweg möglich", "invalid cross-device link"},
      {EINVAL, "ungültiges Argument", "invalid argument"},
      {ENOMEM, "nicht genügend Arbeitsspeicher", "cannot allocate memory"},
      {ECONNREFUSED, "Verbindung abgelehnt", "connection refused"},
      {ECONNRESET, "Verbindung von der Gegenseite zurückgesetzt", "connection reset by peer"},
      {ETIMEDOUT, "Zeitüberschreitung der Verbindung", "connection timed out"},
      {EHOSTUNREACH, "Rechner nicht erreichbar", "no route to host"},
      {ENETUNREACH, "Netzwerk nicht erreichbar", "network is unreachable"},
      {EPIPE, "Datenübergabe unterbrochen (Broken Pipe)", "broken pipe"},
      {EDOM, "numerical argument out of domain", "numerical argument out of domain"},
  };
  for (const Case& c : cases) {
    setLang("de");
    EXPECT_EQ(errnoText(c.code), c.de) << c.en;
    setLang("en");
    EXPECT_EQ(errnoText(c.code), c.en);
  }
  setLang("de");
  EXPECT_EQ(sysError(EROFS, "mkdir", "/ro/x").text(), "mkdir /ro/x: Dateisystem ist schreibgeschützt");
  EXPECT_EQ(Error::connLost(sysError(ECONNRESET, "read", "tcp")).text(),
            "Verbindung wurde getrennt (Verbindung von der Gegenseite zurückgesetzt)");
}

TEST(Errors, QuotedFrameTypes) {
  EXPECT_EQ(quoteByte('S'), "'S'");
  EXPECT_EQ(quoteByte(0), "'\\x00'");
  EXPECT_EQ(quoteByte('\''), "'\\''");
  EXPECT_EQ(quoteByte('\n'), "'\\n'");
}

}  // namespace
}  // namespace kv
