#include <gtest/gtest.h>

#include <string>

#include "core/path.hpp"
#include "core/unicode.hpp"

namespace kv {
namespace {

// On a Windows target the jail (withinPath) and the Receiver (the names it
// gives out in one folder, compared by lowerName) must agree whether two
// names are the same; each disagreement is a name one of them lets through
// as new while the other takes it for one it knows.
TEST(CaseFold, TheJailAndTheNamesOfAFolderAgree) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {
           Case{"Daten", "daten", true},
           Case{"ÄRGER", "ärger", true},      // Latin-1
           Case{"ŁÓDŹ", "łódź", true},         // Latin Extended-A
           Case{"ΣΟΦΙΑ", "σοφια", true},       // Greek
           Case{"ПАПКА", "папка", true},       // Cyrillic
           Case{"ѠѢ", "ѡѣ", true},             // Cyrillic beyond the basic capitals (U+0460, U+0462)
           Case{"ԱՐՄ", "արմ", true},           // Armenian
           Case{"ǄǇ", "ǆǉ", true},             // Latin digraphs
           Case{"ＡＢＣ", "ａｂｃ", true},     // full-width Latin, three bytes each
           Case{"Daten", "Datei", false},
           Case{"ß", "ss", false},              // no full case folding: one character stays one
       }) {
    EXPECT_EQ(lowerName(c.a) == lowerName(c.b), c.same) << c.a << " / " << c.b;
    std::string a = std::string("C:\\") + c.a;
    std::string b = std::string("C:\\") + c.b;
    EXPECT_EQ(withinPath(a, b, PathSystem::Windows), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(withinPath(a + "\\x", b, PathSystem::Windows), c.same) << c.a << " / " << c.b;
  }
  // Capital I with a dot: whatever it folds to, both sides fold it alike.
  for (const char* other : {"i", "ı", "İ"}) {
    bool names = lowerName("İ") == lowerName(other);
    EXPECT_EQ(withinPath("C:\\İ", std::string("C:\\") + other, PathSystem::Windows), names) << other;
  }
}

}  // namespace
}  // namespace kv
