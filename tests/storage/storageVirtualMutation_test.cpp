// End to end under damaged replies: the storage and matcher modules run a whole
// session on the virtual sensor (enrol, commit, enumerate, properties, identify,
// delete, erase) while the sensor's own scenario faults cut one reply short, at every
// length, or flip one of its bytes, for every reply of the database and
// match-in-sensor commands in turn. Each run must answer statuses the system
// defines, read nothing outside a reply (the sanitizer build checks) and leave no
// tracked memory behind. One test per command, so that they run side by side.
#include <gtest/gtest.h>

#include <set>

#include "virtualStorageSensor.h"
#include "zelTest.h"

using namespace zeltest;

namespace {

// One identification of finger 1 among the offered TUID, as the engine runs it.
void identify(VirtualStorageSensor& sensor, const Bytes& tuid, std::vector<u32>& statuses) {
    MisModuleContext* module = nullptr;
    statuses.push_back(mis().pfnInitModule(&module));
    if (module == nullptr) return;
    BlobData iface = {8, reinterpret_cast<u8*>(const_cast<VobModuleInterface*>(sensor.orbin.iface()))};
    BlobData handle = {8, reinterpret_cast<u8*>(sensor.orbin.handle())};
    statuses.push_back(mis().pfnSetParameterBlob(module, VUM_PARAM_BLOB_SENSOR_INTERFACE, &iface));
    statuses.push_back(mis().pfnSetParameterBlob(module, VUM_PARAM_BLOB_SENSOR_HANDLE, &handle));
    MisAuthSession* session = nullptr;
    statuses.push_back(mis().pfnAuthStart(module, &session));
    MisTemplate* offered = nullptr;
    statuses.push_back(mis().pfnDeserializeTemplate(module, tuid.data(), static_cast<u32>(tuid.size()), &offered));
    MatcherAuthResult result = {};
    statuses.push_back(mis().pfnAuthImageToTemplates(session, nullptr, nullptr, nullptr, 1, &offered, nullptr, &result));
    Bytes buffer(64);
    BlobData out = {static_cast<u32>(buffer.size()), buffer.data()};
    statuses.push_back(mis().pfnAuthGetResult(session, VUM_RESULT_USER_ID, nullptr, &out));
    mis().pfnReleaseTemplate(module, offered);
    statuses.push_back(mis().pfnAuthFinish(session));
    statuses.push_back(mis().pfnUninitModule(module));
}

// The whole session; the fault (when given) is armed once the sensor module is up.
// Each command of the session has at least one reply: 164 follows the delete.
std::vector<u32> runSession(const vsensor::ReplyFault* fault, std::vector<VirtualOrbin::Exchange>* pClean) {
    std::vector<u32> statuses;
    // Two user slots: the enrolment and the common properties fill them, so the
    // delete is followed by a cleanup.
    // Frames in clear: the faults act on the plain reply, which the TLS session would
    // carry unchanged, and a pairing and handshake per run would only cost time.
    Capacity capacity;
    capacity.users = 2;
    vsensor::VirtualSensorConfig config = virtualStorageConfig(capacity);
    config.factory.provisioningState = 0;
    VirtualStorageSensor sensor(config, Bytes());
    if (!sensor.orbin.ready()) return {KRO_RESULT_GEN_ERROR};
    if (fault != nullptr) sensor.orbin.scenario().arm(*fault);
    {
        StorageClient client(&sensor);
        statuses.push_back(client.init());
        statuses.push_back(client.open());
        Bytes tuid;
        statuses.push_back(sensor.enrol(1, &tuid));
        if (tuid.size() != 16) tuid = tuidOf(0x11);
        statuses.push_back(client.add("ann", 1, tuid));
        statuses.push_back(sensor.finishEnrolment());
        u32 end = 0;
        client.enumerate(nullptr, &end);
        statuses.push_back(end);
        Bytes data;
        statuses.push_back(client.setTemplateProperty(tuid, hex("10000000"), hex("0102")));
        statuses.push_back(client.getTemplateProperty(tuid, hex("10000000"), &data));
        statuses.push_back(client.setCommonProperty(hex("01000000"), hex("a1")));
        statuses.push_back(client.setCommonProperty(hex("01000000"), hex("b2")));
        statuses.push_back(client.getCommonProperty(hex("01000000"), &data));
        statuses.push_back(sensor.orbin.capture(fingerTouch(1)));
        identify(sensor, tuid, statuses);
        statuses.push_back(client.remove({tuid}));
        statuses.push_back(client.erase());
    }
    if (pClean != nullptr) *pClean = sensor.orbin.exchanges;
    return statuses;
}

class StorageVirtualMutation : public ::testing::TestWithParam<int> {
protected:
    ScopedStateDir machine;
};

TEST_P(StorageVirtualMutation, EveryReplyCutAndFlipped) {
    const uint8_t command = static_cast<uint8_t>(GetParam());
    std::vector<VirtualOrbin::Exchange> clean;
    for (u32 status : runSession(nullptr, &clean)) ASSERT_EQ(0u, status == KRO_RESULT_GEN_NO_MORE_ENTRIES ? 0 : status);
    const u32 baseline = palMemGetCurrentAllocated();

    // The replies of this command, in order: the first two that differ from each
    // other (identical ones are damaged once), so that the loop stays cheap under the
    // sanitizers; the fake-table loops go through every reply of every command.
    const size_t kRepliesPerCommand = 2;
    std::set<Bytes> seen;
    unsigned skip = 0;
    size_t runs = 0;
    for (const VirtualOrbin::Exchange& e : clean) {
        if (e.request.empty() || e.request[0] != command) continue;
        const unsigned index = skip++;
        if (seen.size() == kRepliesPerCommand || !seen.insert(e.reply).second) continue;
        for (size_t i = 0; i < 2 * e.reply.size(); ++i) {
            vsensor::ReplyFault fault;
            fault.command = command;
            fault.skip = index;
            if (i < e.reply.size()) {
                fault.kind = vsensor::ReplyFault::Kind::Truncate;
                fault.length = i;
            } else {
                fault.kind = vsensor::ReplyFault::Kind::Corrupt;
                fault.offset = i - e.reply.size();
            }
            ++runs;
            for (u32 status : runSession(&fault, nullptr)) {
                if (!isDefinedStatus(status)) {
                    ADD_FAILURE() << "undefined status " << status << " with reply " << index << " of command "
                                  << int(command) << (i < e.reply.size() ? " cut at " : " flipped at ")
                                  << i % e.reply.size();
                    return;
                }
            }
            if (palMemGetCurrentAllocated() != baseline) {
                ADD_FAILURE() << "tracked memory left behind with reply " << index << " of command " << int(command)
                              << " damaged (variant " << i << ")";
                return;
            }
        }
    }
    EXPECT_GT(runs, 0u) << "no reply of command " << int(command) << " in the session";
}

INSTANTIATE_TEST_SUITE_P(Commands, StorageVirtualMutation,
                         ::testing::Values(150, 153, 158, 159, 160, 161, 162, 163, 164, 165),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
