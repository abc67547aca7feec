// The folder listing and the database requests (l, q, u, o, i). Each checks
// the policy, decodes its record and runs on the session's thread; a refusal
// or a failed database request is answered and the session goes on.
#include "agent/agent.hpp"
#include "agent/listing.hpp"
#include "core/lang.hpp"
#include "db/db.hpp"

namespace kv {

namespace {

std::string notAvailableYet(char type) {
  return trf("Anfrage {} wird von diesem Agenten noch nicht unterstützt", "request {} is not supported by this agent yet",
             quoteByte(static_cast<unsigned char>(type)));
}

}  // namespace

Status serveExtra(Channel& ch, const Policy& policy, char type, std::string_view payload) {
  if (type == 'l') {
    auto req = KV_TRY(decode<ListReq>(payload));
    return ch.sendMsg('L', listDir(policy, req.path));
  }
  if (!policy.jail().empty()) {
    ch.sendErr(tr("Datenbank-Funktionen sind bei einer auf einen Ordner beschränkten Gegenstelle abgeschaltet.",
                  "Database functions are disabled on a peer that is restricted to one folder."));
    return {};
  }
  switch (type) {
    case 'i': {
      KV_TRY(decode<DBInstallReq>(payload));
      ch.sendErr(policy.allowRecv() ? notAvailableYet(type) : notTargetText());
      return {};
    }
    case 'o': {
      KV_TRY(decode<DBLoadReq>(payload));
      ch.sendErr(policy.allowRecv() ? notAvailableYet(type) : notTargetText());
      return {};
    }
    case 'q': {
      auto req = KV_TRY(decode<DBListReq>(payload));
      DBListResult listed = dbList(req.creds);
      DBListRes res;
      res.version = std::move(listed.version);
      if (listed.err.empty()) res.databases = std::move(listed.databases);
      res.err = std::move(listed.err);
      return ch.sendMsg('y', res);
    }
    case 'u': {
      KV_TRY(decode<DBDumpReq>(payload));
      ch.sendErr(policy.allowSend() ? notAvailableYet(type) : notSourceText());
      return {};
    }
    default:
      return fail(errProto(fmt::format(fmt::runtime("unbekannte Anfrage {}"), quoteByte(static_cast<unsigned char>(type))),
                           fmt::format(fmt::runtime("unknown request {}"), quoteByte(static_cast<unsigned char>(type)))));
  }
}

}  // namespace kv
