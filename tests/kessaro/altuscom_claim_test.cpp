// What a second caller giving a datalogger's banner makes of the link that holds it.
#include "altuscom_claim.h"

#include <gtest/gtest.h>

namespace {

TEST(AltusClaim, VerdictOnTheHolder) {
  using V = AltusClaimVerdict;
  struct Case {
    const char *name;
    AltusClaimHolder holder;
    V verdict;
  } cases[] = {
      // claimed, confirmed, hung_up, owed, timeout
      {"unconfirmed holder asked just now", {true, false, false, 3.0, 10.0}, V::WAIT},
      {"unconfirmed holder at its time-out", {true, false, false, 10.0, 10.0}, V::WAIT},
      {"unconfirmed holder owing beyond its time-out", {true, false, false, 10.5, 10.0}, V::YIELD},
      {"unconfirmed holder whose line hung up", {true, false, true, 0.0, 10.0}, V::YIELD},
      {"holder in block mode, still there", {true, true, false, 0.0, 10.0}, V::REFUSE},
      {"holder in block mode owing long is still the datalogger",
       {true, true, false, 99.0, 10.0},
       V::REFUSE},
      {"holder in block mode whose line hung up", {true, true, true, 0.0, 10.0}, V::YIELD},
      {"a link without a time-out never owes too long", {true, false, false, 1e6, 0.0}, V::WAIT},
      {"no claim, another link connected (a dial-out)", {false, true, false, 0.0, 0.0}, V::REFUSE},
      {"no claim, nobody connected: the lock may be taken for a moment",
       {false, false, false, 0.0, 0.0},
       V::WAIT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(altuscom_claim_verdict(c.holder), c.verdict);
  }
}

}  // namespace
