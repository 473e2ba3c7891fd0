// Enrolment, identification, verification and the storage operations over the fake
// engine, whose sensor matches the TUID of the finger placed on it.
#include <algorithm>

#include "fakeEngine.h"
#include "logCapture.h"

namespace zelutiltest {
namespace {

using zeltest::hex;

const Bytes kTuidA1 = hex("a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1");
const Bytes kTuidA2 = hex("a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2");
const Bytes kTuidB1 = hex("b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1b1");
const Bytes kTuidC1 = hex("c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1c1");

class AuthTest : public UtilTest {
protected:
    void SetUp() override {
        UtilTest::SetUp();
        openSession();
        Bytes path = zeltest::ascii("zelEngTestTpl.db");
        path.push_back(0);
        BlobData pathBlob = blobOf(path);
        ASSERT_EQ(KRO_RESULT_OK, zelUtilSetDbPath(session, &pathBlob));
        fake.store = {{userName("alice"), kTuidA1, subIdOf(1)},
                      {userName("alice"), kTuidA2, subIdOf(2)},
                      {userName("bob"), kTuidB1, subIdOf(1)}};
    }
    void TearDown() override {
        freeResult();
        UtilTest::TearDown();
    }
    u32 authImage(const Bytes* user, std::vector<Bytes> tuids = {}, const Bytes* subId = nullptr, u32 flags = 0) {
        freeResult();
        Bytes userCopy = user != nullptr ? *user : Bytes();
        Bytes subCopy = subId != nullptr ? *subId : Bytes();
        BlobData userBlob = blobOf(userCopy), subBlob = blobOf(subCopy);
        std::vector<BlobData> list;
        for (Bytes& tuid : tuids) list.push_back(blobOf(tuid));
        BlobData empty = {0, nullptr};
        return zelUtilAuthImage(session, flags, user != nullptr ? &userBlob : nullptr,
                                list.empty() ? &empty : list.data(), static_cast<u32>(list.size()),
                                subId != nullptr ? &subBlob : nullptr, nullptr, &result);
    }
    u32 cache(const Bytes* user = nullptr) {
        Bytes userCopy = user != nullptr ? *user : Bytes();
        BlobData userBlob = blobOf(userCopy);
        BlobData empty = {0, nullptr};
        return zelUtilCacheTemplates(session, user != nullptr ? &userBlob : nullptr, &empty, 0, nullptr);
    }
    void freeResult() {
        for (BlobData* pBlob : {&result.tuid, &result.userId, &result.subId}) {
            if (pBlob->pData != nullptr) PAL_MEM_FREE(pBlob->pData);
        }
        memset(&result, 0, sizeof(result));
    }
    std::vector<int> ledEvents() {
        std::vector<int> sent;
        for (const LedSent& led : fake.leds()) sent.push_back(ledEventOf(led.config));
        return sent;
    }
    ZelMatchResult result = {};
};

TEST_F(AuthTest, IdentifyAgainstEveryTemplate) {
    fake.finger = kTuidB1;
    ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr));
    EXPECT_EQ(userName("bob"), bytesOf(result.userId));
    EXPECT_EQ(kTuidB1, bytesOf(result.tuid));
    EXPECT_EQ(subIdOf(1), bytesOf(result.subId));
    EXPECT_EQ(4242u, result.matchScore);
    // No list offered; storage is read once the sensor has named the enrolment (to
    // hold its names against the stored ones) and closed again.
    EXPECT_TRUE(fake.matchedAgainst().empty());
    EXPECT_EQ(1u, fake.count("zelStgOpen"));
    const std::vector<std::string> calls = fake.calls();
    EXPECT_LT(std::find(calls.begin(), calls.end(), "zelGetMatchResults"),
              std::find(calls.begin(), calls.end(), "zelStgOpen"));
    EXPECT_FALSE(fake.storageOpen());
    EXPECT_EQ(kTuidB1, bytesOf(session->lastTuid));
    EXPECT_EQ(kTuidB1, bytesOf(session->cachedTuid));
    // The identify accept pattern (the same bytes as the enrol accept's).
    EXPECT_EQ((std::vector<int>{ZEL_UTIL_LED_EVENT_ENROLL_ACCEPT}), ledEvents());
}

// Without a list the sensor names the enrolment, and its reply may come damaged: the
// identification counts only when storage holds the named TUID under the same user id
// and sub-id. A name one byte from another enrolled user's, a name nobody has, a cut
// or emptied name, another finger or a TUID storage does not hold identifies nobody
// (202): no result, no last match or cached identity, the reject pattern.
TEST_F(AuthTest, IdentifyWithoutListNamesOnlyWhatStorageHolds) {
    fake.store.push_back({userName("cob"), kTuidC1, subIdOf(2)});
    const Bytes kTuidD1 = hex("d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1d1");
    const std::string kMismatch = "WARNING: Matched user id differs from the one enrolled under its Tuid.";
    const std::string kOtherFinger = "WARNING: Matched sub id differs from the one enrolled under its Tuid.";
    const std::string kNotHeld = "WARNING: Matched Tuid is not held by storage.";
    // bob's finger (B1, finger 1) is on the sensor; the reply names instead:
    const struct {
        const char* what;
        Enrolment damage;  // user id, TUID, sub-id; empty: as enrolled
        std::string warning;
    } rows[] = {
        {"another enrolled user", {userName("cob"), {}, {}}, kMismatch},
        {"a name nobody has", {userName("bnb"), {}, {}}, kMismatch},
        {"a cut name", {{'b', 'o', 0, 0}, {}, {}}, kMismatch},
        {"an emptied name", {{0, 'o', 'b', 0}, {}, {}}, kMismatch},
        {"another enrolled finger", {{}, {}, subIdOf(2)}, kOtherFinger},
        {"a finger nobody has", {{}, {}, {1, 0, 1, 0}}, kOtherFinger},
        {"a TUID storage does not hold", {{}, kTuidD1, {}}, kNotHeld},
    };
    fake.finger = kTuidB1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fake.replyDamage = row.damage;
        const size_t leds = fake.leds().size();
        const size_t opens = fake.count("zelStgOpen");
        const size_t drops = fake.stgParamBlobs().size();
        zeltest::LogCapture log;
        EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, authImage(nullptr));
        EXPECT_TRUE(log.contains(row.warning));
        // The fresh reading after the storage cache was dropped confirms it.
        EXPECT_EQ(opens + 2, fake.count("zelStgOpen"));
        EXPECT_EQ(drops + 1, fake.stgParamBlobs().size());
        EXPECT_EQ(nullptr, result.userId.pData);
        EXPECT_EQ(nullptr, result.subId.pData);
        EXPECT_EQ(nullptr, result.tuid.pData);
        EXPECT_EQ(nullptr, session->lastUserId.pData);
        EXPECT_EQ(nullptr, session->cachedUserId.pData);
        ASSERT_EQ(leds + 1, fake.leds().size());
        EXPECT_EQ(5, ledEventOf(fake.leds().back().config));
        EXPECT_FALSE(fake.storageOpen());
    }
    EXPECT_EQ(7u, fake.count("zelMatchPostProcess:null"));
    fake.replyDamage = {};
    ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr));
    EXPECT_EQ(userName("bob"), bytesOf(result.userId));
    EXPECT_EQ(subIdOf(1), bytesOf(result.subId));
}

// Storage answers from the storage module's enrolment cache, which may hold a name or
// finger read from a damaged reply. A match that disagrees with it (another name,
// another finger, a TUID it lacks) drops that cache (an empty snapshot handed back)
// and reads storage once more: the fresh reading agrees, and bob is identified as a
// match that agreed at once would be. The next match agrees at once: one walk, no drop.
TEST_F(AuthTest, IdentifyWithoutListReadsStorageAgainWhenItsCacheDisagrees) {
    const Enrolment alice1 = fake.store[0], alice2 = fake.store[1];
    const struct {
        const char* what;
        Enrolment cachedBob;  // bob's enrolment as the stale cache holds it; empty: none
    } rows[] = {
        {"another name", {userName("cob"), kTuidB1, subIdOf(1)}},
        {"another finger", {userName("bob"), kTuidB1, subIdOf(2)}},
        {"no such TUID", {}},
    };
    fake.finger = kTuidB1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fake.staleCache = {alice1, alice2};
        if (!row.cachedBob.tuid.empty()) fake.staleCache.push_back(row.cachedBob);
        fake.staleHeld = true;
        const size_t opens = fake.count("zelStgOpen");
        const size_t leds = fake.leds().size();
        zeltest::LogCapture log;
        ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr));
        EXPECT_EQ(userName("bob"), bytesOf(result.userId));
        EXPECT_EQ(subIdOf(1), bytesOf(result.subId));
        EXPECT_EQ(kTuidB1, bytesOf(result.tuid));
        EXPECT_EQ(userName("bob"), bytesOf(session->lastUserId));
        EXPECT_EQ(kTuidB1, bytesOf(session->cachedTuid));
        ASSERT_EQ(leds + 1, fake.leds().size());
        EXPECT_EQ(ZEL_UTIL_LED_EVENT_ENROLL_ACCEPT, ledEventOf(fake.leds().back().config));
        EXPECT_EQ((std::vector<Bytes>{Bytes({0, 0})}), fake.stgParamBlobs());
        EXPECT_FALSE(fake.staleHeld);
        EXPECT_EQ(opens + 2, fake.count("zelStgOpen"));
        EXPECT_FALSE(fake.storageOpen());
        EXPECT_TRUE(log.contains("Matched enrollment disagrees with the one storage holds: storage is read once more."));
        EXPECT_FALSE(log.contains("differs from the one enrolled"));
        EXPECT_FALSE(log.contains("is not held by storage"));
        ASSERT_EQ(KRO_RESULT_OK, zelUtilAuthUnPrep(session, 0));

        ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr));
        EXPECT_EQ(userName("bob"), bytesOf(result.userId));
        EXPECT_EQ(1u, fake.stgParamBlobs().size());
        EXPECT_EQ(opens + 3, fake.count("zelStgOpen"));
        ASSERT_EQ(KRO_RESULT_OK, zelUtilAuthUnPrep(session, 0));
        fake.stgParamBlobs_.clear();
    }
    // A stale name and a reply damaged into another one: the fresh reading still
    // disagrees, and nobody is identified.
    fake.staleCache = {alice1, alice2, {userName("cob"), kTuidB1, subIdOf(1)}};
    fake.staleHeld = true;
    fake.replyDamage = {userName("bnb"), {}, {}};
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, authImage(nullptr));
    EXPECT_EQ(nullptr, result.userId.pData);
    EXPECT_EQ(nullptr, session->lastUserId.pData);
    EXPECT_EQ(1u, fake.stgParamBlobs().size());
}

// A match against a list read from storage whose names the engine refuses (202): the
// storage cache is dropped, so that the next list, and the next verification, read
// the sensor. A list match that agrees, or finds no match, drops nothing.
TEST_F(AuthTest, RefusedListMatchDropsTheStorageCache) {
    fake.staleCache = {fake.store[0], fake.store[1], {userName("cob"), kTuidB1, subIdOf(1)}};
    fake.staleHeld = true;
    fake.finger = kTuidA1;
    Bytes alice = userName("alice");
    ASSERT_EQ(KRO_RESULT_OK, authImage(&alice));
    fake.finger = kTuidC1;
    EXPECT_EQ(KRO_RESULT_GEN_NO_MATCH, authImage(&alice));
    EXPECT_TRUE(fake.stgParamBlobs().empty());
    // bob's finger against the stale cache's "cob": the sensor names bob.
    fake.finger = kTuidB1;
    Bytes cob = userName("cob"), bob = userName("bob");
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, authImage(&cob));
    EXPECT_EQ(nullptr, result.userId.pData);
    EXPECT_EQ((std::vector<Bytes>{Bytes({0, 0})}), fake.stgParamBlobs());
    EXPECT_FALSE(fake.staleHeld);
    ASSERT_EQ(KRO_RESULT_OK, authImage(&bob));
    EXPECT_EQ(bob, bytesOf(result.userId));
    EXPECT_EQ(1u, fake.stgParamBlobs().size());
}

// The session's cached list read bob's name damaged into "cob". A verification of cob
// against it that the engine refuses (202) drops the cached list with the engine's
// template cache, as well as the storage cache: the next verification reads storage,
// bob is verified and cob is no longer offered. A list match that finds no match keeps
// the cached list; a clear after the drop finds nothing left to free.
TEST_F(AuthTest, RefusedMatchAgainstTheCachedListDropsIt) {
    fake.staleCache = {fake.store[0], fake.store[1], {userName("cob"), kTuidB1, subIdOf(1)}};
    fake.staleHeld = true;
    ASSERT_EQ(KRO_RESULT_OK, cache());
    ASSERT_EQ(3u, session->nCachedTemplates);
    Bytes alice = userName("alice"), cob = userName("cob"), bob = userName("bob");
    fake.finger = kTuidC1;
    EXPECT_EQ(KRO_RESULT_GEN_NO_MATCH, authImage(&alice));
    EXPECT_EQ(3u, session->nCachedTemplates);
    EXPECT_EQ(0u, fake.count("zelTemplateCacheCleanup"));
    const size_t opens = fake.count("zelStgOpen");

    fake.finger = kTuidB1;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, authImage(&cob));
    EXPECT_EQ(opens, fake.count("zelStgOpen"));
    EXPECT_EQ((std::vector<Bytes>{Bytes({0, 0})}), fake.stgParamBlobs());
    EXPECT_EQ(0u, session->nCachedTemplates);
    EXPECT_EQ(1u, fake.count("zelTemplateCacheCleanup"));
    EXPECT_EQ(nullptr, result.userId.pData);

    ASSERT_EQ(KRO_RESULT_OK, authImage(&bob));
    EXPECT_EQ(bob, bytesOf(result.userId));
    EXPECT_EQ(kTuidB1, bytesOf(result.tuid));
    EXPECT_EQ(opens + 1, fake.count("zelStgOpen"));
    // Storage holds no cob: nothing is matched.
    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES, authImage(&cob));
    EXPECT_EQ(3u, fake.count("zelMatchImageToTemplates"));
    EXPECT_EQ(KRO_RESULT_OK, zelUtilClearCacheTemplates(session));
    EXPECT_EQ(0u, session->nCachedTemplates);
    EXPECT_FALSE(fake.storageOpen());
}

// When the engine refuses to empty its template cache, the session's cached list stays
// with it (the two hold the same enrolments), and the warning names the call that failed.
TEST_F(AuthTest, RefusedCacheCleanupKeepsTheCachedList) {
    fake.staleCache = {fake.store[0], fake.store[1], {userName("cob"), kTuidB1, subIdOf(1)}};
    fake.staleHeld = true;
    ASSERT_EQ(KRO_RESULT_OK, cache());
    fake.cacheCleanupStatus = KRO_RESULT_GEN_NULL_POINTER;
    fake.finger = kTuidB1;
    Bytes cob = userName("cob");
    zeltest::LogCapture log;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, authImage(&cob));
    EXPECT_EQ(1u, fake.count("zelTemplateCacheCleanup"));
    EXPECT_EQ(3u, session->nCachedTemplates);
    EXPECT_TRUE(log.contains("zelTemplateCacheCleanup() failed (112): the cached template list is kept")) << log.text();
    EXPECT_FALSE(fake.storageOpen());
    fake.cacheCleanupStatus = 0;
    EXPECT_EQ(KRO_RESULT_OK, zelUtilClearCacheTemplates(session));
    EXPECT_EQ(0u, session->nCachedTemplates);
}

// Storage that cannot be read leaves the named enrolment unconfirmed: the failure of
// the read, and nothing identified.
TEST_F(AuthTest, IdentifyWithoutListFailsWhenStorageCannotBeRead) {
    fake.finger = kTuidB1;
    fake.stgOpenStatus = KRO_RESULT_SENSOR_UNAVAILABLE;
    EXPECT_EQ(KRO_RESULT_SENSOR_UNAVAILABLE, authImage(nullptr));
    EXPECT_EQ(nullptr, result.userId.pData);
    EXPECT_EQ(nullptr, session->lastUserId.pData);
}

TEST_F(AuthTest, NoMatchIs107WithRejectPattern) {
    fake.finger = kTuidC1;
    EXPECT_EQ(KRO_RESULT_GEN_NO_MATCH, authImage(nullptr));
    EXPECT_EQ(nullptr, result.tuid.pData);
    EXPECT_EQ((std::vector<int>{5}), ledEvents());
    EXPECT_EQ(1u, fake.count("zelMatchPostProcess:null"));
}

TEST_F(AuthTest, VerifyMatchesThatUsersEnrolmentsOnly) {
    fake.finger = kTuidB1;
    Bytes alice = userName("alice");
    EXPECT_EQ(KRO_RESULT_GEN_NO_MATCH, authImage(&alice));
    EXPECT_EQ((std::vector<Bytes>{kTuidA1, kTuidA2}), fake.matchedAgainst());
    EXPECT_FALSE(fake.storageOpen());
}

// Verification of B against a cache holding A and B, with A's finger on the sensor:
// the cached list is narrowed to B, so A's finger does not pass as B.
TEST_F(AuthTest, VerifyAgainstCacheKeepsToTheUser) {
    ASSERT_EQ(KRO_RESULT_OK, cache());
    EXPECT_EQ(3u, session->nCachedTemplates);
    fake.finger = kTuidA1;
    Bytes bob = userName("bob");
    EXPECT_EQ(KRO_RESULT_GEN_NO_MATCH, authImage(&bob));
    EXPECT_EQ((std::vector<Bytes>{kTuidB1}), fake.matchedAgainst());
    // Cached enrolments are matched without storage reads.
    EXPECT_EQ(1u, fake.count("zelStgOpen"));
    Bytes alice = userName("alice");
    EXPECT_EQ(KRO_RESULT_OK, authImage(&alice));
    EXPECT_EQ(KRO_RESULT_OK, zelUtilClearCacheTemplates(session));
    EXPECT_EQ(0u, session->nCachedTemplates);
}

// A cached selection that finds nothing answers 115 instead of matching against every
// template in the sensor.
TEST_F(AuthTest, EmptyCachedSelectionAnswers115) {
    ASSERT_EQ(KRO_RESULT_OK, cache());
    fake.finger = kTuidA1;
    Bytes finger9 = subIdOf(9);
    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES, authImage(nullptr, {}, &finger9));
    Bytes carol = userName("carol");
    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES, authImage(&carol));
    EXPECT_EQ(0u, fake.count("zelMatchImageToTemplates"));
    // A TUID list that the cache holds only in part.
    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES, authImage(nullptr, {kTuidA1, kTuidC1}));
    EXPECT_EQ(KRO_RESULT_OK, authImage(nullptr, {kTuidA1, kTuidB1}));
    EXPECT_EQ((std::vector<Bytes>{kTuidA1, kTuidB1}), fake.matchedAgainst());
}

// TUIDs and sub-ids are compared whole: a prefix selects nothing.
TEST_F(AuthTest, SelectionComparesExactBytes) {
    fake.finger = kTuidA1;
    Bytes prefix(kTuidA1.begin(), kTuidA1.begin() + 8);
    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES, authImage(nullptr, {prefix}));
    Bytes shortSub = {1};
    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES, authImage(nullptr, {}, &shortSub));
    Bytes sub1 = subIdOf(1);
    EXPECT_EQ(KRO_RESULT_OK, authImage(nullptr, {}, &sub1));
    EXPECT_EQ((std::vector<Bytes>{kTuidA1, kTuidB1}), fake.matchedAgainst());
    EXPECT_EQ(1u, fake.count("zelMatchImageToTemplates"));
}

TEST_F(AuthTest, LastIdentityGoesFirstUnlessQuiet) {
    fake.finger = kTuidB1;
    ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr));
    zeltest::LogCapture log;
    Bytes sub1 = subIdOf(1);
    ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr, {}, &sub1));
    EXPECT_EQ((std::vector<Bytes>{kTuidB1, kTuidA1}), fake.matchedAgainst());
    EXPECT_TRUE(log.contains("Cached last identified enrollment is found in template list. Swap records to match it first."));
    ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr, {}, &sub1, ZEL_UTIL_AUTH_NO_SIDE_EFFECTS));
    EXPECT_EQ((std::vector<Bytes>{kTuidA1, kTuidB1}), fake.matchedAgainst());
}

TEST_F(AuthTest, CachedIdentityUpdatedOncePerEnrolment) {
    zeltest::LogCapture log;
    auto updates = [&] {
        size_t n = 0;
        for (const std::string& line : log.lines()) n += line.find("Cached last identity updated.") != std::string::npos;
        return n;
    };
    fake.finger = kTuidA1;
    ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr));
    ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr));
    EXPECT_EQ(1u, updates());
    fake.finger = kTuidB1;
    ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr));
    EXPECT_EQ(2u, updates());
    EXPECT_EQ(userName("bob"), bytesOf(session->cachedUserId));
    // The cached identity survives auth unprep; the last match does not.
    EXPECT_EQ(KRO_RESULT_OK, zelUtilAuthUnPrep(session, 0));
    EXPECT_EQ(nullptr, session->lastTuid.pData);
    EXPECT_EQ(kTuidB1, bytesOf(session->cachedTuid));
}

TEST_F(AuthTest, QuietMatchLeavesTheSessionAlone) {
    fake.finger = kTuidA2;
    ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr, {}, nullptr, ZEL_UTIL_AUTH_NO_SIDE_EFFECTS));
    EXPECT_EQ(kTuidA2, bytesOf(result.tuid));
    EXPECT_EQ(nullptr, session->lastTuid.pData);
    EXPECT_EQ(nullptr, session->cachedTuid.pData);
    EXPECT_TRUE(fake.leds().empty());
    EXPECT_EQ(1u, fake.count("zelMatchPostProcess:null"));
}

TEST_F(AuthTest, EndStatusMapping) {
    ZelMatchResult out = {};
    // 115 with a list of three is a no-match; with none it stays 115.
    fake.matchStatusOverride = KRO_RESULT_GEN_NO_MORE_ENTRIES;
    ZelEnrollment three[3] = {};
    EXPECT_EQ(KRO_RESULT_GEN_NO_MORE_ENTRIES, zelUtilAuthImageToTemplates(session, 0, 0, nullptr, nullptr, &out));
    EXPECT_EQ(KRO_RESULT_GEN_NO_MATCH, zelUtilAuthImageToTemplates(session, 0, 3, three, nullptr, &out));
    fake.matchStatusOverride = KRO_RESULT_SENSOR_MALFUNCTIONED;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, zelUtilAuthImageToTemplates(session, 0, 0, nullptr, nullptr, &out));
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelUtilAuthImage(session, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr));
}

TEST_F(AuthTest, CancelBeforeTheMatchAnswers103) {
    ASSERT_EQ(KRO_RESULT_OK, zelUtilSetCaptureCancel(session, 1));
    EXPECT_EQ(KRO_RESULT_GEN_OPERATION_CANCELED, authImage(nullptr));
    EXPECT_EQ(0u, fake.count("zelMatchImageToTemplates"));
}

// A second caching adds only what is new: the count covers the whole list and the
// engine receives each enrolment once.
TEST_F(AuthTest, SecondCachingDoesNotOverflowOrRepeat) {
    Bytes alice = userName("alice");
    ASSERT_EQ(KRO_RESULT_OK, cache(&alice));
    EXPECT_EQ(2u, session->nCachedTemplates);
    ASSERT_EQ(KRO_RESULT_OK, cache());
    EXPECT_EQ(3u, session->nCachedTemplates);
    EXPECT_EQ((std::vector<std::vector<Bytes>>{{kTuidA1, kTuidA2}, {kTuidB1}}), fake.cacheBatches());
    EXPECT_EQ(16u, session->nLargestTemplate);
}

// The matcher of this family refuses caching: the failure comes back, the session's
// list stays filled until cleared.
TEST_F(AuthTest, RefusedCachingKeepsTheList) {
    fake.cacheStatus = KRO_RESULT_GEN_NULL_POINTER;
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, cache());
    EXPECT_EQ(3u, session->nCachedTemplates);
    EXPECT_EQ(KRO_RESULT_OK, zelUtilClearCacheTemplates(session));
    EXPECT_EQ(0u, session->nCachedTemplates);
}

// Each entry counts its packed data, user id, TUID and sub-id lengths and 16: alice's
// are 16 + 6 + 16 + 4 + 16 = 58 bytes, bob's 56. A limit whose budget (limit - 4) is
// reached after the second entry sends batches of two.
TEST_F(AuthTest, TransferBatches) {
    fake.store.push_back({userName("carl"), kTuidC1, subIdOf(3)});
    session->nTransferLimit = 4 + 58 + 58 + 1;
    ASSERT_EQ(KRO_RESULT_OK, cache());
    EXPECT_EQ((std::vector<std::vector<Bytes>>{{kTuidA1, kTuidA2}, {kTuidB1, kTuidC1}}), fake.cacheBatches());
}

// A limit below 4 leaves no budget at all (it does not wrap to a huge one): the batch
// is empty and the caching fails instead of sending everything.
TEST_F(AuthTest, LimitBelowFourGivesNoBatch) {
    session->nTransferLimit = 2;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, cache());
    EXPECT_TRUE(fake.cacheBatches().empty());
    EXPECT_EQ(KRO_RESULT_OK, zelUtilClearCacheTemplates(session));
}

TEST_F(AuthTest, CacheTuidListOverEmptyDatabase) {
    BlobData empty = {0, nullptr};
    EXPECT_EQ(KRO_RESULT_OK, zelUtilCacheTuidList(session, nullptr, &empty, 0, nullptr));
    fake.store.clear();
    EXPECT_EQ(KRO_RESULT_OK, zelUtilCacheTuidList(session, nullptr, &empty, 0, nullptr));
    EXPECT_EQ(1u, fake.count("zelCacheTuidList"));
}

class EnrollTest : public AuthTest {};

TEST_F(EnrollTest, EnrolmentReachesStorage) {
    ZelEnrollParams params = {0, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET, ZEL_ENROLL_PARAM_UNSET,
                              ZEL_ENROLL_PARAM_UNSET, 0, 0, ZEL_ENROLL_PARAM_UNSET};
    ASSERT_EQ(KRO_RESULT_OK, zelUtilEnrollPrep(session, &params));
    EXPECT_EQ(1u, session->bEnrolling);
    fake.addImageSteps = {{KRO_RESULT_MATCHER_ADD_IMAGE_FAILED, 1, 1, 0}, {0, 0, 0, 0}, {0, 2, 0, 0}};
    ZelEnrollStatus status;
    BlobData tuid = {0, nullptr};
    EXPECT_EQ(KRO_RESULT_MATCHER_ADD_IMAGE_FAILED, zelUtilEnrollAddImage(session, &status, &tuid));
    EXPECT_EQ(KRO_RESULT_OK, zelUtilEnrollAddImage(session, &status, &tuid));
    EXPECT_EQ(nullptr, tuid.pData);
    ASSERT_EQ(KRO_RESULT_OK, zelUtilEnrollAddImage(session, &status, &tuid));
    EXPECT_EQ(2u, status.state);
    EXPECT_EQ(fake.nextTuid, bytesOf(tuid));
    EXPECT_EQ(fake.nextTuid, bytesOf(session->enrollTuid));
    PAL_MEM_FREE(tuid.pData);
    // Reject for the refused image, none while the enrolment goes on, accept at the end.
    EXPECT_EQ((std::vector<int>{3, 2}), ledEvents());

    Bytes carol = userName("carol"), finger = subIdOf(7);
    BlobData userBlob = blobOf(carol), subBlob = blobOf(finger);
    ASSERT_EQ(KRO_RESULT_OK, zelUtilEnrollSaveTemplate(session, &userBlob, &subBlob));
    ASSERT_EQ(4u, fake.store.size());
    EXPECT_EQ(carol, fake.store.back().userId);
    EXPECT_EQ(finger, fake.store.back().subId);
    EXPECT_EQ(fake.nextTuid, fake.store.back().tuid);
    EXPECT_FALSE(fake.storageOpen());

    EXPECT_EQ(KRO_RESULT_OK, zelUtilEnrollUnprep(session));
    EXPECT_EQ(0u, session->bEnrolling);
    EXPECT_EQ(nullptr, session->enrollTuid.pData);
    EXPECT_EQ(nullptr, session->enrollUserId.pData);
}

TEST_F(EnrollTest, FailedStorageAddLeavesStorageClosed) {
    fake.addImageSteps = {{0, 2, 0, 0}};
    ZelEnrollStatus status;
    ASSERT_EQ(KRO_RESULT_OK, zelUtilEnrollAddImage(session, &status, nullptr));
    fake.stgAddStatus = KRO_RESULT_GEN_ALREADY_ENROLLED;
    Bytes dave = userName("dave"), finger = subIdOf(2);
    BlobData userBlob = blobOf(dave), subBlob = blobOf(finger);
    EXPECT_EQ(KRO_RESULT_GEN_ALREADY_ENROLLED, zelUtilEnrollSaveTemplate(session, &userBlob, &subBlob));
    EXPECT_FALSE(fake.storageOpen());
    fake.stgOpenStatus = KRO_RESULT_SENSOR_MALFUNCTIONED;
    EXPECT_EQ(KRO_RESULT_SENSOR_MALFUNCTIONED, zelUtilEnrollSaveTemplate(session, &userBlob, &subBlob));
    EXPECT_EQ(KRO_RESULT_OK, zelUtilEnrollUnprep(session));
}

TEST_F(EnrollTest, UpdatedTemplate) {
    fake.finger = kTuidA1;
    ASSERT_EQ(KRO_RESULT_OK, authImage(nullptr, {}, nullptr));
    // No update: 0 and no storage opened.
    const size_t opens = fake.count("zelStgOpen");
    EXPECT_EQ(KRO_RESULT_OK, zelUtilAuthSaveUpdatedTemplate(session));
    EXPECT_EQ(opens, fake.count("zelStgOpen"));

    Bytes alice = userName("alice");
    ASSERT_EQ(KRO_RESULT_OK, authImage(&alice));  // sets nLargestTemplate from the list
    fake.updatedTemplate = hex("0102030405");
    EXPECT_EQ(KRO_RESULT_OK, zelUtilAuthSaveUpdatedTemplate(session));
    EXPECT_EQ(1u, fake.count("zelStgModifyEnrollment"));
    EXPECT_FALSE(fake.storageOpen());

    // With an update and no database path: 110.
    ASSERT_EQ(KRO_RESULT_OK, authImage(&alice));
    _zelUtilBlobFree(&session->dbPath);
    EXPECT_EQ(KRO_RESULT_GEN_INVALID, zelUtilAuthSaveUpdatedTemplate(session));
    EXPECT_FALSE(fake.storageOpen());
}

TEST_F(EnrollTest, DatabasePath) {
    Bytes path(261, 'p');
    BlobData blob = {0, path.data()};
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelUtilSetDbPath(session, &blob));
    blob.length = 261;
    EXPECT_EQ(KRO_RESULT_GEN_BAD_PARAM, zelUtilSetDbPath(session, &blob));
    blob.length = 260;
    EXPECT_EQ(KRO_RESULT_OK, zelUtilSetDbPath(session, &blob));
    BlobData none = {5, nullptr};
    EXPECT_EQ(KRO_RESULT_GEN_NULL_POINTER, zelUtilSetDbPath(session, &none));

    Bytes out(100, 0);
    BlobData outBlob = blobOf(out);
    EXPECT_EQ(KRO_RESULT_GEN_BUFFER_TOO_SMALL, zelUtilGetDbPath(session, &outBlob));
    EXPECT_EQ(260u, outBlob.length);
    out.assign(300, 0);
    outBlob = {260, out.data()};
    EXPECT_EQ(KRO_RESULT_OK, zelUtilGetDbPath(session, &outBlob));
    EXPECT_EQ(Bytes(260, 'p'), Bytes(out.begin(), out.begin() + 260));
}

}  // namespace
}  // namespace zelutiltest
