// The channel's contract as a suite of tests over any pair of connected
// byte streams: each test program instantiates it with the transports it
// has (pipes, sockets and memory here; TLS over TCP in the network tests),
// so the framing is checked over every transport without a copy.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/channel.hpp"
#include "core/heartbeat.hpp"
#include "core/lang.hpp"
#include "support/short_liveness.hpp"

namespace kv::test {

// Two connected ends.
struct Ends {
  std::shared_ptr<ByteStream> a, b;
};

using Transport = std::function<Ends()>;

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

// A failed send is the channel's first loss: the receive after it reports
// the same loss, not whatever the stream would say next.
TEST_P(ChannelTest, AFailedSendIsTheLossALaterReceiveReports) {
  // The far end goes away entirely, as a peer that exited does.
  right_.reset();
  ends_.b.reset();
  Status sent;
  std::string block(Channel::kBufferSize, 'x');
  // Sockets may take a few writes before the closed end shows.
  for (int i = 0; i < 64 && sent; ++i) {
    sent = left_->send('D', block);
    if (sent) sent = left_->flush();
  }
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), ErrorKind::ConnLost);
  auto received = left_->recv();
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().kind(), ErrorKind::ConnLost);
  EXPECT_EQ(received.error().text(), sent.error().text());
  auto again = left_->send('Q', "{}");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), sent.error().text());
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

}  // namespace kv::test
