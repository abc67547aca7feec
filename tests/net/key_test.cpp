// The pairing key's forms, the proofs, and reading connection codes and
// SSH targets: tables of cases, as an operator would type them.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "core/lang.hpp"
#include "net/key.hpp"
#include "net/transport.hpp"

namespace kv {
namespace {

// The size is asserted before the dashes are looked up, because key[at] reads up to index 17. Four
// groups of five and three dashes make 23 characters, which puts the dashes at 5, 11 and 17. A
// generated key is already in display form, so prettyKey must leave it unchanged. The set drops
// duplicates, so 200 entries at the end mean that no key came twice.
TEST(PairingKey, NewKeysHaveFourGroupsOfFiveAlphabetCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string key = genKey();
    ASSERT_EQ(key.size(), 23u) << key;
    for (std::size_t at : {5u, 11u, 17u}) EXPECT_EQ(key[at], '-') << key;
    std::string canonical = normalizeKey(key);
    ASSERT_EQ(canonical.size(), 20u) << key;
    for (char c : canonical) EXPECT_NE(kKeyAlphabet.find(c), std::string_view::npos) << key;
    EXPECT_EQ(prettyKey(key), key);
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(PairingKey, CanonicalForm) {
  struct Case {
    std::string typed, canonical;
  };
  const Case cases[] = {
      {"o0-Il-u", "0011V"},
      {"7KQ2M-XH4RT-9BNWC-3FJPD", "7KQ2MXH4RT9BNWC3FJPD"},
      {"7kq2m xh4rt 9bnwc 3fjpd", "7KQ2MXH4RT9BNWC3FJPD"},  // lower case, blanks for dashes
      {"  7KQ2M.XH4RT_9BNWC/3FJPD\n", "7KQ2MXH4RT9BNWC3FJPD"},
      {"OOOO", "0000"},                                       // the letter O for zero
      {"straße", "STRASSE"},                                   // full upper-casing: ß is SS
      {"ﬁle", "F11E"},                                          // the ligature fi is FI
      {"ıſ", "1S"},                                            // dotless i, long s
      {"Äé€Ж", ""},                                            // other letters are dropped
      {std::string("AB\xff\xfe" "CD"), "ABCD"},                // bytes that are not UTF-8 too
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeKey(c.typed), c.canonical) << c.typed;
}

TEST(PairingKey, DisplayFormAndUsableLength) {
  // The text is normalized first and then cut into fives, so 16 characters leave a last group of
  // one.
  EXPECT_EQ(prettyKey("0123456789abcdef"), "01234-56789-ABCDE-F");
  EXPECT_EQ(prettyKey("--"), "");
  // Sixteen canonical characters are the lower bound here, less than the 20 that keyWeakness asks
  // of a key. The umlauts in the last case are dropped before counting, which leaves 15.
  EXPECT_TRUE(keyUsable("0123456789ABCDEF"));
  EXPECT_FALSE(keyUsable("0123456789ABCDE"));  // 15 significant characters
  EXPECT_FALSE(keyUsable("0123-4567-89AB-CDE-ÄÖÜ"));
  // The code carries the display form of the key however it was passed in. An IPv6 address gets
  // brackets, since its own colons could not be told from the one before the port.
  EXPECT_EQ(connectionCode("203.0.113.20", 47600, "7kq2mxh4rt9bnwc3fjpd"), "kv://203.0.113.20:47600/7KQ2M-XH4RT-9BNWC-3FJPD");
  EXPECT_EQ(connectionCode("2001:db8::5", 47600, "7KQ2M"), "kv://[2001:db8::5]:47600/7KQ2M");
}

// A key the operator chooses for a listener must be as hard to guess as a
// generated one; the reason for a refusal is told in words.
TEST(PairingKey, StrengthOfAnOwnKey) {
  struct Case {
    std::string key;
    std::optional<std::string> why;
  };
  // The order of the checks shows in the reasons. Length comes first: passwordpassword is refused
  // for its 16 characters although it also repeats. Runs come before repeats and variety, as the
  // row of 24 A shows. A run needs four characters, rising, falling or alike, and H to J counts as
  // a step because the key alphabet has no I. A repeat has to cover six characters, so ABABAB is
  // refused and ABABA passes. The reason quotes the canonical text, hence PASSW0RD with a zero.
  const Case cases[] = {
      {"AAAAAAAAAAAAAAAA", "er hat nur 16 Buchstaben und Ziffern, nötig sind mindestens 20"},
      {"passwordpassword", "er hat nur 16 Buchstaben und Ziffern, nötig sind mindestens 20"},
      {"7KQ2M-XH4RT-9BNWC", "er hat nur 15 Buchstaben und Ziffern, nötig sind mindestens 20"},
      {"7kq2m xh4rt 9bnwc 3fjpd", std::nullopt},  // a generated key typed in lower case with blanks
      {"7KQ2M-XH4RT-9BNWC-3FJPD", std::nullopt},
      {"Mein Hund heißt Bello 2024!", std::nullopt},
      {"AAAAAAAAAAAAAAAAAAAAAAAA", "„AAAAAAAAAAAAAAAAAAAAAAAA“ ist eine Folge gleicher oder aufeinanderfolgender Zeichen"},
      {"0123456789ABCDEFGHJK", "„0123456789ABCDEFGHJK“ ist eine Folge gleicher oder aufeinanderfolgender Zeichen"},
      {"zyxw-7KQ2M-XH4RT-9BNWC3", "„ZYXW“ ist eine Folge gleicher oder aufeinanderfolgender Zeichen"},
      {"7KQ2MXH4RT9BNWC3FJPD5555", "„5555“ ist eine Folge gleicher oder aufeinanderfolgender Zeichen"},
      {"7KQ2MXH4RT9BNWC3FJPD555", std::nullopt},  // three alike are no run yet
      {"passwordpassword7KQ2", "„PASSW0RD“ wiederholt sich"},
      {"ABABAB7KQ2MXH4RT9BNW", "„AB“ wiederholt sich"},
      {"ABABA7KQ2MXH4RT9BNWC", std::nullopt},  // a group repeated over five characters only
      {"29QX4K74M9224994HQ2Q", "er enthält nur 9 verschiedene Zeichen, nötig sind mindestens 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyWeakness(c.key), c.why) << c.key;

  // The expectations above are for the German texts; from here on this thread asks for the English
  // ones.
  ThreadLang english("en");
  EXPECT_EQ(keyWeakness("AAAAAAAAAAAAAAAA"), "it has only 16 letters and digits, at least 20 are needed");
  // The optional may be dereferenced only because this key is known to be weak: it has 20
  // characters, 11 of them different, and fails on the repeat alone.
  std::string refusal = weakKeyText(*keyWeakness("passwordpassword7KQ2"));
  EXPECT_TRUE(refusal.starts_with("The pairing key is too easy to guess: \"PASSW0RD\" repeats. A key of your own "
                                  "needs at least 20 letters and digits, 10 of them different, without runs such as "
                                  "AAAA or 1234 and without repeats.\n      This freshly generated key can be used "
                                  "instead: "))
      << refusal;
  // The offered key is the last word of the text. A full stop or line break after it would make it
  // longer than 23 characters.
  std::string offered = refusal.substr(refusal.rfind(' ') + 1);
  EXPECT_EQ(offered.size(), 23u) << refusal;
  EXPECT_EQ(keyWeakness(offered), std::nullopt) << offered;
}

TEST(PairingKey, GeneratedKeysAreAlwaysStrongEnough) {
  // Chance alone puts a run of four or a short repeat into a few of so many random keys, so this
  // loop fails if genKey hands such a key out.
  for (int i = 0; i < 5000; ++i) {
    std::string key = genKey();
    ASSERT_EQ(keyWeakness(key), std::nullopt) << key;
  }
}

TEST(PairingKey, SecretDependsOnTheCanonicalKeyOnly) {
  EXPECT_EQ(authSecret("7KQ2M-XH4RT-9BNWC-3FJPD"), authSecret("7kq2m xh4rt 9bnwc 3fjpd"));
  // Only the fifth character differs, a zero against the letter o, and both normalize to 0.
  EXPECT_EQ(authSecret("7KQ20-XH4RT-9BNWC-3FJPD"), authSecret("7kq2o-xh4rt-9bnwc-3fjpd"));
  EXPECT_NE(authSecret("7KQ2M-XH4RT-9BNWC-3FJPD"), authSecret("7KQ2M-XH4RT-9BNWC-3FJPE"));
}

TEST(PairingKey, ProofsAreBoundToRoleNoncesAndSession) {
  Secret secret = authSecret("7KQ2M-XH4RT-9BNWC-3FJPD");
  Binding binding{};
  binding.fill(7);
  // The two bindings differ in byte 31 alone, so a proof that used just the leading bytes would be
  // caught below.
  Binding other = binding;
  other[31] = 8;
  // Sixteen random bytes are written as 32 hex digits.
  std::string client = randHex(16), server = randHex(16);
  ASSERT_EQ(client.size(), 32u);
  EXPECT_NE(client, server);

  std::string proof = authProof(secret, "server", client, server, binding);
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_EQ(proof.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same inputs must give the same text, because the other side recomputes the proof and
  // compares it.
  EXPECT_EQ(proof, authProof(secret, "server", client, server, binding));
  // Not reflectable to its sender, not valid in another TLS session, not with other nonces.
  EXPECT_NE(proof, authProof(secret, "client", client, server, binding));
  EXPECT_NE(proof, authProof(secret, "server", client, server, other));
  // The order of the two nonces counts: swapping them must give another proof.
  EXPECT_NE(proof, authProof(secret, "server", server, client, binding));
  EXPECT_NE(proof, authProof(authSecret("7KQ2M-XH4RT-9BNWC-3FJPE"), "server", client, server, binding));

  EXPECT_TRUE(sameProof(proof, authProof(secret, "server", client, server, binding)));
  // A matching beginning is not enough; a proof that is one digit short has to fail, and so does
  // an empty one.
  EXPECT_FALSE(sameProof(proof, proof.substr(0, 63)));
  EXPECT_FALSE(sameProof(proof, ""));
}

// The hub compares these texts with what agents send: they must never change.
TEST(PairingKey, HubIDIsFixedForTheCanonicalKey) {
  struct Case {
    std::string key, id;
  };
  // The first three spellings share the canonical form 70Q2MXH41T9BNWC3FJPD and so must share one
  // id.
  const Case cases[] = {
      {"70Q2M-XH41T-9BNWC-3FJPD", "b3b6384e84b6604409202af6c5fe5fa8"},
      {"70q2m xh41t 9bnwc 3fjpd", "b3b6384e84b6604409202af6c5fe5fa8"},  // case, blanks, grouping
      {"7OQ2MXH4IT9BNWC3FJPD", "b3b6384e84b6604409202af6c5fe5fa8"},     // O for 0, I for 1
      {"7KQ2M-XH4RT-9BNWC-3FJPD", "227ec3d80ccea6ea122351dfc6ec8c53"},
      {"", "126945bac79f22cb1fdb929f0445c744"},
  };
  for (const auto& c : cases) EXPECT_EQ(hubID(c.key), c.id) << c.key;
}

TEST(ConnectionCode, ParsePeer) {
  struct Case {
    std::string text;
    std::string host;
    int port;
    std::string key;
  };
  // The first slash after the scheme starts the key, so later slashes belong to it, and the key is
  // not normalized here. Without a port 47600 applies. A bare address with several colons is taken
  // whole: the 5 at the end of 2001:db8::5 is not a port, which can only follow the closing
  // bracket.
  const Case good[] = {
      {"kv://203.0.113.20:47600/7KQ2M-XH4RT-9BNWC-3FJPD", "203.0.113.20", 47600, "7KQ2M-XH4RT-9BNWC-3FJPD"},
      {"KV://host/7kq2m xh4rt", "host", 47600, "7kq2m xh4rt"},  // scheme in any case, key as typed
      {"  Kv://[2001:db8::5]:1234/K/E/Y  ", "2001:db8::5", 1234, "K/E/Y"},
      {"kv://host:2222", "host", 2222, ""},
      {"203.0.113.20", "203.0.113.20", 47600, ""},
      {"[2001:db8::5]", "2001:db8::5", 47600, ""},
      {"2001:db8::5", "2001:db8::5", 47600, ""},
      {"[2001:db8::5]:47601", "2001:db8::5", 47601, ""},
      {"server.example:65535", "server.example", 65535, ""},
  };
  for (const auto& c : good) {
    auto peer = parsePeer(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(peer) << c.text << ": " << peer.error().text();
    EXPECT_EQ(peer->host, c.host) << c.text;
    EXPECT_EQ(peer->port, c.port) << c.text;
    EXPECT_EQ(peer->key, c.key) << c.text;
  }
  struct Bad {
    std::string text, message;
  };
  const Bad bad[] = {
      {"host:0", "ungültiger Port: \"0\""},
      {"host:65536", "ungültiger Port: \"65536\""},
      {"host:http", "ungültiger Port: \"http\""},
      {"host:", "ungültiger Port: \"\""},
      {":47600", "Adresse fehlt"},
      {"my server", "ungültige Adresse: \"my server\""},
      {"a/b", "ungültige Adresse: \"a/b\""},
      {"", "ungültige Adresse: \"\""},
      {"[]", "ungültige Adresse: \"[]\""},
      {"kv://", "ungültige Adresse: \"\""},
  };
  for (const auto& c : bad) {
    auto peer = parsePeer(c.text);
    ASSERT_FALSE(peer) << c.text;
    EXPECT_EQ(peer.error().text(), c.message) << c.text;
  }
}

TEST(ConnectionCode, ParseSSHTargetAndDescribe) {
  auto target = parseSSHTarget("root@[2001:db8::1]:2222");
  ASSERT_TRUE(target);
  // The brackets only separate the port, so they are gone from the target.
  EXPECT_EQ(target->target, "root@2001:db8::1");
  EXPECT_EQ(target->port, 2222);
  target = parseSSHTarget(" admin@host ");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->target, "admin@host");
  // Zero means that no port was given.
  EXPECT_EQ(target->port, 0);
  // An empty user name is dropped together with its @.
  target = parseSSHTarget("@host");
  ASSERT_TRUE(target);
  EXPECT_EQ(target->target, "host");

  // A target that begins with a dash would be taken by ssh as an option, so it is refused, also
  // when the dash follows the user name.
  for (std::string bad : {"-oProxyCommand=x", "root@-x", "root@'host'", "a b", ""})
    EXPECT_FALSE(parseSSHTarget(bad)) << bad;
  EXPECT_EQ(parseSSHTarget("-oProxyCommand=x").error().text(),
            "ungültiges SSH-Ziel: \"-oProxyCommand=x\" (erwartet: benutzer@server)");
  EXPECT_EQ(parseSSHTarget("root@-x").error().text(), "ungültiges SSH-Ziel: \"root@-x\"");

  ConnSpec ssh;
  ssh.mode = ConnMode::Ssh;
  ssh.sshTarget = "root@host";
  ssh.sshPort = 22;
  // Port 22 is the SSH default and is left out of the description; another port is named.
  EXPECT_EQ(describe(ssh), "SSH root@host");
  ssh.sshPort = 2222;
  EXPECT_EQ(describe(ssh), "SSH root@host (Port 2222)");
  ConnSpec direct;
  direct.mode = ConnMode::Direct;
  direct.host = "2001:db8::5";
  direct.port = 47600;
  EXPECT_EQ(describe(direct), "Kovanta-Gegenstelle [2001:db8::5]:47600");
}

}  // namespace
}  // namespace kv
