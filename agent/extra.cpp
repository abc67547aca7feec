// The folder listing and the database requests (l, q, u, o, i). Each checks
// the policy, decodes its record and runs on the session's thread; a refusal
// or a failed database request is answered and the session goes on.
#include "agent/agent.hpp"
#include "agent/listing.hpp"
#include "core/frames.hpp"
#include "core/lang.hpp"
#include "db/db.hpp"
#include "db/move.hpp"
#include "db/setup.hpp"

namespace kv {

Status serveExtra(Channel& ch, const Policy& policy, char type, std::string_view payload) {
  if (type == kFrameList) {
    auto req = KV_TRY(decode<ListReq>(payload));
    return sendReply(ch, kFrameListReply, listDir(policy, req.path));
  }
  if (!policy.jail().empty()) {
    ch.sendErr(tr("Datenbank-Funktionen sind bei einer auf einen Ordner beschränkten Gegenstelle abgeschaltet.",
                  "Database functions are disabled on a peer that is restricted to one folder."));
    return {};
  }
  switch (type) {
    case kFrameInstallRequest: {
      auto req = KV_TRY(decode<DBInstallReq>(payload));
      if (!policy.allowRecv()) {
        ch.sendErr(notTargetText());
        return {};
      }
      return dbInstall(ch, dbSetupScript(), req.pma);
    }
    case kFrameLoadRequest: {
      auto req = KV_TRY(decode<DBLoadReq>(payload));
      if (!policy.allowRecv()) {
        ch.sendErr(notTargetText());
        return {};
      }
      return dbLoad(ch, req);
    }
    case kFrameDatabaseList: {
      auto req = KV_TRY(decode<DBListReq>(payload));
      DBListResult listed = dbList(req.creds);
      DBListRes res;
      res.version = std::move(listed.version);
      if (listed.err.empty()) res.databases = std::move(listed.databases);
      res.err = std::move(listed.err);
      return sendReply(ch, kFrameDatabaseListReply, res);
    }
    case kFrameDumpRequest: {
      auto req = KV_TRY(decode<DBDumpReq>(payload));
      if (!policy.allowSend()) {
        ch.sendErr(notSourceText());
        return {};
      }
      return dbDump(ch, req);
    }
    default:
      return fail(errProto(fmt::format(fmt::runtime("unbekannte Anfrage {}"), quoteByte(static_cast<unsigned char>(type))),
                           fmt::format(fmt::runtime("unknown request {}"), quoteByte(static_cast<unsigned char>(type)))));
  }
}

}  // namespace kv
