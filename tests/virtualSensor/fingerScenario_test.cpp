// The scenario's finger model for the match-in-sensor engine (placement, fixed
// pattern, the touches an enrolment needs) and reply faults that skip replies.
#include <gtest/gtest.h>

#include "sensorLink.h"

namespace vsensor {
namespace test {
namespace {

using Kind = ScenarioStep::Kind;

TEST(FingerScenario, TouchPlacementFixedPatternEnrolTouchesAndSkip) {
    std::vector<ScenarioStep> steps;
    std::string error;
    // The four lines give six steps: hold=10 adds steps, a Lift among them at index 2, so the bare
    // touch lands at index 3.
    ASSERT_TRUE(Scenario::parse("touch finger=2 quality=30 placement=7 fixed-pattern=on hold=10\n"
                                "touch\n"
                                "enrol-touches 3\n"
                                "truncate 158 4 count=2 skip=2\n",
                                &steps, &error))
        << error;
    ASSERT_EQ(6u, steps.size());
    EXPECT_EQ(Kind::Touch, steps[0].kind);
    EXPECT_EQ(2u, steps[0].finger);
    EXPECT_EQ(30u, steps[0].quality);
    EXPECT_EQ(7u, steps[0].placement);
    EXPECT_TRUE(steps[0].fixedPattern);
    EXPECT_EQ(Kind::Lift, steps[2].kind);
    // A touch with no options gets a new placement and no fixed pattern.
    EXPECT_EQ(FingerTouch::kNewPlacement, steps[3].placement);
    EXPECT_FALSE(steps[3].fixedPattern);
    EXPECT_EQ(Kind::EnrolTouches, steps[4].kind);
    EXPECT_EQ(3, steps[4].value);
    EXPECT_EQ(2u, steps[5].fault.skip);
    EXPECT_EQ(2u, steps[5].fault.count);

    for (const char* bad : {"touch placement=0\n", "touch placement=0x80000000\n", "touch fixed-pattern=yes\n",
                            "enrol-touches 0\n", "enrol-touches 101\n", "enrol-touches\n", "status 1 0 skip=x\n"}) {
        EXPECT_FALSE(Scenario::parse(bad, &steps, &error)) << bad;
        EXPECT_EQ(0u, error.find("line 1: ")) << error;
    }
}

TEST(FingerScenario, AFaultWithSkipHitsALaterReply) {
    SensorLink link;
    std::string error;
    // 158 is 0x9E, the DB-info command; skip=1 lets one reply through and cuts the next to one
    // byte.
    ASSERT_TRUE(link.sensor->scenario().runScript("truncate 158 1 skip=1\n", &error)) << error;
    EXPECT_EQ(40u, link.exchange(hex("9E01")).size());
    EXPECT_EQ(hex("00"), link.exchange(hex("9E01")));
    // The fault was used up by the second reply, so the third comes back whole at 40 bytes.
    EXPECT_EQ(40u, link.exchange(hex("9E01")).size());
}

}  // namespace
}  // namespace test
}  // namespace vsensor
