#include "common/identity_text.hpp"

#include <gtest/gtest.h>

namespace kc = kavrel::common;

// The lines the set-up writes to identity.txt and the tray shows.
TEST(IdentityText, LabelsInOrderJoinedByTheLineEnd) {
  EXPECT_EQ(kc::identity_lines("ORG", "17", "Sala 2", "\r\n"),
            "Organizaci\xC3\xB3n: ORG\r\nDispositivo: 17\r\nNombre: Sala 2");
  EXPECT_EQ(kc::identity_lines("", "", "", "\n"), "Organizaci\xC3\xB3n: \nDispositivo: \nNombre: ");
}
