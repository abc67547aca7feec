// Every record that travels in a frame, with the properties each payload must
// keep: decoding either succeeds or gives the protocol error "Nachricht nicht
// lesbar"; a decoded record encodes to JSON that decodes to the same
// encoding again. Wire names survive a round trip. Shared by the fuzz
// targets (records, frames, and the frames the agent answers with) and by
// the deterministic gtest of the sync records.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "agent/work.hpp"
#include "core/channel.hpp"
#include "core/requests.hpp"
#include "sync/names.hpp"
#include "sync/records.hpp"

namespace kv::fuzz {

// Returns an empty text when the payload keeps every property, otherwise
// what failed. With `mustDecode` (a payload this program wrote itself) a
// protocol error is a failure too.
template <class T>
std::string checkDecode(std::string_view payload, bool mustDecode = false) {
  auto decoded = decode<T>(payload);
  if (!decoded) {
    const Error& err = decoded.error();
    if (err.kind() != ErrorKind::Proto) return "decode failed with a kind other than a protocol error";
    if (mustDecode) return "a record this program wrote does not decode: " + std::string(payload);
    return {};
  }
  std::string once = json::encode(*decoded);
  auto again = decode<T>(once);
  if (!again) return "re-encoded record does not decode: " + once;
  if (json::encode(*again) != once) return "encoding is not stable: " + once;
  return {};
}

// Wire names: any bytes survive toWire/fromWire, and whatever fromWire
// accepts, localName either refuses or returns unchanged.
inline std::string checkWireName(std::string_view bytes) {
  std::string wire = toWire(bytes);
  if (!validUtf8(wire)) return "wire form is not valid UTF-8";
  auto back = fromWire(wire);
  if (!back || *back != bytes) return "wire name does not survive the round trip";
  auto name = fromWire(bytes);
  for (auto system : {PathSystem::Posix, PathSystem::Windows}) {
    auto local = localName(bytes, system);
    if (local && (!name || *local != *name)) return "localName accepted what fromWire did not give";
  }
  return {};
}

// One record type with the frame letter that carries it.
struct RecordType {
  char frame;
  std::string (*check)(std::string_view payload, bool mustDecode);
};

// Index 11 stands for the wire names (no frame); the sync records come
// first and keep their indexes, which the gtest of the sync records uses.
inline constexpr std::size_t kWireNameIndex = 11;
inline constexpr std::array<RecordType, 36> kRecordTypes = {{
    {'B', checkDecode<BatchMsg>},     {'N', checkDecode<NeedMsg>},       {'G', checkDecode<SyncBegin>},
    {'R', checkDecode<SyncReady>},    {'F', checkDecode<FileMsg>},       {'f', checkDecode<FileEndMsg>},
    {'x', checkDecode<FileErrMsg>},   {'b', checkDecode<BatchEndMsg>},   {'a', checkDecode<BatchAckMsg>},
    {'e', checkDecode<SyncEnd>},      {'d', checkDecode<SyncDone>},      {0, nullptr},
    {'H', checkDecode<Hello>},        {'s', checkDecode<StatReq>},       {'S', checkDecode<StatRes>},
    {'p', checkDecode<EmptyMsg>},     {'P', checkDecode<ProbeRes>},      {'c', checkDecode<ScanReq>},
    {'C', checkDecode<ScanRes>},      {'g', checkDecode<ScanProg>},      {'t', checkDecode<SendReq>},
    {'r', checkDecode<RecvReq>},      {'K', checkDecode<OKMsg>},         {'E', checkDecode<ErrMsg>},
    {'Q', checkDecode<EmptyMsg>},     {'l', checkDecode<ListReq>},       {'L', checkDecode<ListRes>},
    {'q', checkDecode<DBListReq>},    {'y', checkDecode<DBListRes>},     {'u', checkDecode<DBDumpReq>},
    {'o', checkDecode<DBLoadReq>},    {'n', checkDecode<DBEnd>},         {'m', checkDecode<DBRes>},
    {'i', checkDecode<DBInstallReq>}, {'I', checkDecode<DBInstallRes>},   {'w', checkDecode<LogItem>},
}};

// The record type a frame letter carries; null for raw frames (D, Z) and
// letters that carry no record.
inline const RecordType* recordTypeFor(char frame) {
  for (const auto& type : kRecordTypes)
    if (type.check && type.frame == frame) return &type;
  return nullptr;
}

// The first byte picks what the rest of the input is fed to.
inline std::string checkInput(std::string_view data) {
  if (data.empty()) return {};
  const std::size_t selector = static_cast<unsigned char>(data[0]) % kRecordTypes.size();
  std::string_view rest = data.substr(1);
  if (selector == kWireNameIndex) return checkWireName(rest);
  return kRecordTypes[selector].check(rest, false);
}

}  // namespace kv::fuzz
