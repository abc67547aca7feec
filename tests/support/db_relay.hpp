// A small controller for database moves, for the tests and the benchmark:
// opens the import on the target, then the export on the source, forwards
// the data frames and the end frame unchanged and reads the import's reply.
// One thread, no decoding of the data. Builds only on core and db.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "core/requests.hpp"
#include "db/move.hpp"

namespace kv::test {

struct RelayOutcome {
  std::string targetRefused;  // the import request's E text
  std::string sourceRefused;  // the export request's E text
  std::optional<DBEnd> end;   // the source's n, as forwarded
  std::optional<DBRes> result;
  std::int64_t dataFrames = 0;     // D
  std::int64_t deflateFrames = 0;  // Z
  std::int64_t progressFrames = 0;
  std::int64_t lastProgress = -1;  // bytes of the last g
  std::optional<Error> failure;    // a channel or protocol failure on either side
};

// beforeForward, when given, is called with the number of data frames
// forwarded so far, before each next one.
inline RelayOutcome relayDatabases(Channel& source, Channel& target, const DBDumpReq& dump, const DBLoadReq& load,
                                   const std::function<void(std::int64_t)>& beforeForward = {}) {
  RelayOutcome out;
  auto failed = [&](Error e) {
    out.failure = std::move(e);
    return out;
  };
  auto readResult = [&]() -> std::optional<Error> {
    auto frame = target.recv();
    if (!frame) return frame.error();
    if (frame->type == kFrameError) return remoteFromPayload(frame->payload);
    if (frame->type != kFrameLoadResult) return unexpectedFrame(kFrameLoadResult, frame->type);
    auto res = decode<DBRes>(frame->payload);
    if (!res) return res.error();
    out.result = std::move(*res);
    return std::nullopt;
  };

  if (auto s = target.sendMsg(kFrameLoadRequest, load); !s) return failed(s.error());
  auto accepted = target.recv();
  if (!accepted) return failed(accepted.error());
  if (accepted->type == kFrameError) {
    out.targetRefused = decode<ErrMsg>(accepted->payload).value_or(ErrMsg{}).msg;
    return out;
  }
  if (accepted->type != kFrameDumpAccepted) return failed(unexpectedFrame(kFrameDumpAccepted, accepted->type));

  if (auto s = source.sendMsg(kFrameDumpRequest, dump); !s) return failed(s.error());
  auto started = source.recv();
  if (!started) return failed(started.error());
  if (started->type != kFrameDumpAccepted) {
    if (started->type != 'E') return failed(unexpectedFrame(kFrameDumpAccepted, started->type));
    out.sourceRefused = decode<ErrMsg>(started->payload).value_or(ErrMsg{}).msg;
    // The import is already waiting for data: end it.
    if (auto s = target.sendMsg(kFrameDumpEnd, DBEnd{"Der Export konnte nicht gestartet werden", 0}); !s)
      return failed(s.error());
    if (auto e = readResult()) return failed(*e);
    return out;
  }

  while (true) {
    auto frame = source.recvRaw();
    if (!frame) return failed(frame.error());
    switch (frame->type) {
      case kFrameDumpData:
      case kFrameDumpDeflate: {
        if (beforeForward) beforeForward(out.dataFrames + out.deflateFrames);
        (frame->type == kFrameDumpData ? out.dataFrames : out.deflateFrames) += 1;
        if (auto s = target.send(frame->type, frame->payload); !s) return failed(s.error());
        break;
      }
      case kFrameDumpProgress: {
        ++out.progressFrames;
        out.lastProgress = decode<ScanProg>(frame->payload).value_or(ScanProg{}).bytes;
        break;
      }
      case kFrameDumpEnd: {
        auto end = decode<DBEnd>(frame->payload);
        if (!end) return failed(end.error());
        out.end = *end;
        if (auto s = target.send(kFrameDumpEnd, frame->payload); !s) return failed(s.error());
        if (auto e = readResult()) return failed(*e);
        return out;
      }
      case kFrameError:
        out.sourceRefused = decode<ErrMsg>(frame->payload).value_or(ErrMsg{}).msg;
        return out;
      default:
        return failed(unexpectedFrame(kFrameDumpEnd, frame->type));
    }
  }
}

}  // namespace kv::test
