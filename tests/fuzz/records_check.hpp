// One input for the sync-record decoders and the wire-name functions, with
// the properties every input must keep: decoding either succeeds or gives
// the protocol error "Nachricht nicht lesbar"; a decoded record encodes to
// JSON that decodes to the same encoding again; wire names survive a round
// trip. Shared by the libFuzzer target and the deterministic gtest.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "sync/names.hpp"
#include "sync/records.hpp"

namespace kv::fuzz {

// Returns an empty text when the input keeps every property, otherwise what failed.
template <class T>
std::string checkDecode(std::string_view payload) {
  auto decoded = decode<T>(payload);
  if (!decoded) {
    const Error& err = decoded.error();
    if (err.kind() != ErrorKind::Proto) return "decode failed with a kind other than a protocol error";
    return {};
  }
  std::string once = json::encode(*decoded);
  auto again = decode<T>(once);
  if (!again) return "re-encoded record does not decode: " + once;
  if (json::encode(*again) != once) return "encoding is not stable: " + once;
  return {};
}

// The first byte picks what the rest of the input is fed to.
inline std::string checkInput(std::string_view data) {
  if (data.empty()) return {};
  const unsigned char selector = static_cast<unsigned char>(data[0]);
  std::string_view rest = data.substr(1);
  switch (selector % 12) {
    case 0: return checkDecode<BatchMsg>(rest);
    case 1: return checkDecode<NeedMsg>(rest);
    case 2: return checkDecode<SyncBegin>(rest);
    case 3: return checkDecode<SyncReady>(rest);
    case 4: return checkDecode<FileMsg>(rest);
    case 5: return checkDecode<FileEndMsg>(rest);
    case 6: return checkDecode<FileErrMsg>(rest);
    case 7: return checkDecode<BatchEndMsg>(rest);
    case 8: return checkDecode<BatchAckMsg>(rest);
    case 9: return checkDecode<SyncEnd>(rest);
    case 10: return checkDecode<SyncDone>(rest);
    default: {
      // Wire names: any bytes survive toWire/fromWire, and whatever fromWire
      // accepts, localName either refuses or returns unchanged.
      std::string wire = toWire(rest);
      if (!validUtf8(wire)) return "wire form is not valid UTF-8";
      auto back = fromWire(wire);
      if (!back || *back != rest) return "wire name does not survive the round trip";
      auto name = fromWire(rest);
      for (auto system : {PathSystem::Posix, PathSystem::Windows}) {
        auto local = localName(rest, system);
        if (local && (!name || *local != *name)) return "localName accepted what fromWire did not give";
      }
      return {};
    }
  }
}

}  // namespace kv::fuzz
