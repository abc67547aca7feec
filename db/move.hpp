// Moving databases between servers: the export on the source agent streams
// the output of the server's dump program as data blocks, and the import on
// the target agent feeds those blocks to the server's client program. No
// intermediate file is written on either side. Each request runs on the
// session's thread and owns the channel from its request frame to its last
// reply; the child programs it starts live exactly as long as the request.
//
// The controller in between sends the import request first and waits for
// its K, then sends the export request; after the export's K it forwards
// every D, Z and n frame unchanged to the import, keeps the g frames for
// its own progress display, and reads the import's one m reply.
#pragma once

#include "core/channel.hpp"
#include "core/frames.hpp"
#include "core/requests.hpp"

namespace kv {

// The export. Refusals and a failed start go out as one E frame; a dump
// program that fails later ends the stream with an n frame carrying the
// failure. Returns an error only when the channel fails.
[[nodiscard]] Status dbDump(Channel& ch, const DBDumpReq& req);

// The import. Answers K and then reads D, Z and n frames until n; replies
// one m, early when the client stops reading (the rest of the stream is
// then read and dropped, so the conversation stays in step). Returns an
// error when the channel fails or the stream breaks the protocol (a corrupt
// block, an unexpected frame), which ends the session.
[[nodiscard]] Status dbLoad(Channel& ch, const DBLoadReq& req);

// Whether an export may pass the name to the dump program: not empty, no
// leading "-" (it would be read as an option), no NUL, line feed or
// carriage return.
[[nodiscard]] bool validDatabaseName(std::string_view name);

}  // namespace kv
