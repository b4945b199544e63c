/*
 * Copies the engine's state into a Snapshot and writes that as JSON. gather_snapshot copies
 * devices, records, counts and run state while it holds both the store and the run lock, so they
 * belong to the same moment; snapshot_json then works on the copy alone and needs no lock. The
 * settings pass through snapshot_config, which applies defaults and limits. The writers append to
 * one JsonOut buffer with keys, commas and brackets spelled out by hand, so the order of calls is
 * the order of the text.
 */
#include "snapshot.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "engine/received_lines.h"
#include "store/json_writer.h"
#include "store/records_json.h"

namespace talven {

SnapshotConfig snapshot_config(const Config& c, const std::string& default_api_url) {
    SnapshotConfig s;
    const uint32_t max = c.maxDevices.value_or(9);
    // Kept within 1 to 99: a stored 0 gives 1, 150 gives 99, and a missing value gives 9.
    s.maxDevices = max == 0 ? 1 : (max > 99 ? 99 : max);
    s.selectedPortPath = c.selectedPortPath;
    s.manualPort = c.manualPort;
    // An empty stored address counts as missing.
    s.apiUrl = c.apiUrl && !c.apiUrl->empty() ? *c.apiUrl : default_api_url;
    s.clubUUID = c.clubUUID;
    s.clubName = c.clubName;
    s.devicePin = c.devicePin;
    // Needs both values present and not empty; an empty string alone would still pass the
    // optional's own test.
    s.clubConfigured = c.clubUUID && !c.clubUUID->empty() && c.devicePin && !c.devicePin->empty();
    s.alwaysOnTop = c.alwaysOnTop;
    s.lastClockSync = c.lastClockSync;
    s.modemNetwork = c.modemNetwork;
    s.installId = c.installId;
    // Falls back to dark as window_theme_for does, so the reported theme agrees with the window's.
    s.theme = c.theme && (*c.theme == "light" || *c.theme == "system") ? *c.theme : "dark";
    return s;
}

Snapshot gather_snapshot(Engine& engine, std::optional<uint32_t> open_device) {
    Snapshot snap;
    snap.openDevice = open_device;
    // The order is store_mu, run_mu, then daemon_mu with link_mu inside it, then modem_mu. Code
    // that holds several of these in another order could deadlock with this.
    std::unique_lock store_lock(engine.store_mu);
    std::unique_lock run_lock(engine.run_mu);
    Store& store = engine.store;
    const RunState& run = engine.run;
    RecordOrderIndex& order = store.record_order;
    // Has to come before the queries below: the index answers with positions that are used
    // unchecked as subscripts into store.records.
    order.sync(store.records);

    snap.totals = order.totals();
    snap.saving.failures = store.save_failure;
    snap.saving.unsavedTimes = store.unsaved_times.size();
    snap.devices.reserve(store.devices.size());
    for (const Device& d : store.devices) {
        SnapshotDevice entry;
        entry.device = device_view(d);
        const uint32_t n = d.deviceNum;
        // A device with no entry in last_heard keeps lastHeard empty, which is written as null.
        if (auto it = run.last_heard.find(n); it != run.last_heard.end()) entry.lastHeard = it->second;
        entry.batteryMain = battery_warning_active(run, n, BATTERY_MAIN, now_ms(engine));
        entry.batteryAux = battery_warning_active(run, n, BATTERY_AUX, now_ms(engine));
        entry.counts = order.counts(n);
        // Copied, since a position means nothing once the lock is released and the records may
        // change.
        if (auto pos = order.latest(n)) entry.latest = store.records[*pos];
        snap.devices.push_back(std::move(entry));
    }
    // Stable, so devices with the same number would keep the store's order.
    std::stable_sort(snap.devices.begin(), snap.devices.end(), [](const SnapshotDevice& a, const SnapshotDevice& b) {
        return a.device.deviceNum < b.device.deviceNum;
    });

    if (open_device) {
        // Counted separately because the list below is asked for with a limit and can be shorter
        // than the device's full count.
        snap.deviceRecordCount = order.record_count(*open_device);
        const auto positions = order.by_device_time(*open_device, SNAPSHOT_DEVICE_RECORDS);
        snap.deviceRecords.reserve(positions.size());
        for (size_t pos : positions) snap.deviceRecords.push_back(store.records[pos]);
    }

    std::shared_ptr<Link> daemon_link;
    {
        std::lock_guard daemon_lock(engine.daemon_mu);
        if (engine.daemon) {
            std::lock_guard link_lock(engine.daemon->link_mu);
            // Sharing ownership keeps the Link alive after both locks are released, so `busy` can
            // be read without them.
            daemon_link = engine.daemon->link;
        }
    }
    snap.modemBusy = daemon_link && daemon_link->busy.load();

    // Loaded with the store and run locks still held, so no change made under them can fall
    // between the copied data and this number.
    snap.revision = engine.revision.load();
    snap.now = now_ms(engine);
    snap.running = run.running;
    snap.startedAt = run.started_at;
    snap.paused = run.paused;
    snap.port = run.port;
    snap.reconnecting = run.reconnecting;

    std::unique_lock modem_lock(engine.modem_mu);
    snap.probing = engine.modem_link != nullptr;

    snap.config = snapshot_config(store.config, engine.hosts.default_api_url);

    const auto recent = order.recent(SNAPSHOT_RECENT);
    snap.recent.reserve(recent.size());
    for (size_t pos : recent) snap.recent.push_back(store.records[pos]);

    snap.upload = run.upload_status;
    snap.dataDir = store.data_dir.string();

    // Unlocked by hand because at the end of the scope daemon_link, declared after store_lock and
    // run_lock, would be destroyed before those two let go.
    run_lock.unlock();
    store_lock.unlock();
    modem_lock.unlock();
    // The Daemon's Link may be the last reference now; it goes without a lock held.
    daemon_link.reset();
    return snap;
}

namespace {

// Appends JSON text to one buffer; texts and times are written as the
// stored files write them (bad UTF-8 replaced).
class JsonOut {
public:
    std::string text;

    JsonOut& raw(std::string_view s) {
        text.append(s);
        return *this;
    }
    template <class Int>
    JsonOut& num(Int v) {
        // A 64-bit integer takes at most 20 characters, sign included, so the conversion can't run
        // out of room and its error code is not looked at.
        char buf[24];
        auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        text.append(buf, end);
        return *this;
    }
    JsonOut& flag(bool v) { return raw(v ? "true" : "false"); }
    JsonOut& str(std::string_view s) {
        append_json_string(text, s);
        return *this;
    }
    template <class Int>
    JsonOut& opt_num(const std::optional<Int>& v) {
        return v ? num(*v) : raw("null");
    }
    // Keeps absent and empty apart: no value gives null, an empty string gives "".
    JsonOut& opt_str(const std::optional<std::string>& v) { return v ? str(*v) : raw("null"); }
};

void write_counts(JsonOut& out, const StatusCounts& c) {
    out.raw("{\"local\":").num(c.local).raw(",\"synced\":").num(c.synced).raw(",\"skipped\":").num(c.skipped).raw("}");
}

void write_record(JsonOut& out, const Record& r) { append_record(out.text, r); }

void write_records(JsonOut& out, const std::vector<Record>& records) {
    out.raw("[");
    for (size_t i = 0; i < records.size(); ++i) {
        if (i) out.raw(",");
        write_record(out, records[i]);
    }
    out.raw("]");
}

void write_config(JsonOut& out, const SnapshotConfig& c) {
    out.raw("{\"maxDevices\":").num(c.maxDevices);
    out.raw(",\"selectedPortPath\":").opt_str(c.selectedPortPath);
    out.raw(",\"manualPort\":").opt_str(c.manualPort);
    out.raw(",\"apiUrl\":").str(c.apiUrl);
    out.raw(",\"clubUUID\":").opt_str(c.clubUUID);
    out.raw(",\"clubName\":").opt_str(c.clubName);
    out.raw(",\"devicePin\":").opt_str(c.devicePin);
    out.raw(",\"clubConfigured\":").flag(c.clubConfigured);
    out.raw(",\"alwaysOnTop\":").flag(c.alwaysOnTop);
    out.raw(",\"lastClockSync\":").opt_num(c.lastClockSync);
    out.raw(",\"modemNetwork\":").opt_num(c.modemNetwork);
    out.raw(",\"installId\":").opt_str(c.installId);
    out.raw(",\"theme\":").str(c.theme);
    out.raw("}");
}

void write_device(JsonOut& out, const SnapshotDevice& e) {
    const Device& d = e.device;
    out.raw("{\"deviceNum\":").num(d.deviceNum);
    out.raw(",\"deviceID\":").opt_str(d.deviceID);
    out.raw(",\"lastRecord\":").opt_num(d.lastRecord);
    out.raw(",\"lastTime\":").opt_str(d.lastTime);
    out.raw(",\"lastDay\":").opt_str(d.lastDay);
    out.raw(",\"syncTime\":").opt_str(d.syncTime);
    out.raw(",\"syncAt\":").opt_num(d.syncAt);
    out.raw(",\"lastHeard\":").opt_num(e.lastHeard);
    out.raw(",\"batteryMain\":").flag(e.batteryMain);
    out.raw(",\"batteryAux\":").flag(e.batteryAux);
    out.raw(",\"counts\":");
    write_counts(out, e.counts);
    out.raw(",\"latest\":");
    if (e.latest)
        write_record(out, *e.latest);
    else
        out.raw("null");
    out.raw("}");
}

// An empty text stands for no failure and goes out as null.
void write_failure(JsonOut& out, const std::string& failure) {
    if (failure.empty())
        out.raw("null");
    else
        out.str(failure);
}

void write_saving(JsonOut& out, const SnapshotSaving& s) {
    // The failures are indexed by the enum's value. The JSON keys differ from the enum's names:
    // Devices goes out as "timers" and Records as "times".
    const auto failure = [&](StoredFile file) -> const std::string& { return s.failures[static_cast<size_t>(file)]; };
    out.raw("{\"settings\":");
    write_failure(out, failure(StoredFile::Config));
    out.raw(",\"timers\":");
    write_failure(out, failure(StoredFile::Devices));
    out.raw(",\"times\":");
    write_failure(out, failure(StoredFile::Records));
    out.raw(",\"purgedKeys\":");
    write_failure(out, failure(StoredFile::Purged));
    out.raw(",\"unsavedTimes\":").num(s.unsavedTimes);
    out.raw("}");
}

}  // namespace

std::string snapshot_json(const Snapshot& s) {
    JsonOut out;
    // A rough guess to avoid regrowing: with 20 recent records, 70 device records and 10 devices
    // it is 1024 + 300 * 100 = 31024 bytes. A low guess costs only a reallocation.
    out.text.reserve(1024 + 300 * (s.recent.size() + s.deviceRecords.size() + s.devices.size()));
    out.raw("{\"revision\":").num(s.revision);
    out.raw(",\"now\":").num(s.now);
    out.raw(",\"running\":").flag(s.running);
    out.raw(",\"startedAt\":").opt_num(s.startedAt);
    out.raw(",\"paused\":").flag(s.paused);
    out.raw(",\"port\":").opt_str(s.port);
    out.raw(",\"reconnecting\":").flag(s.reconnecting);
    out.raw(",\"modemBusy\":").flag(s.modemBusy);
    out.raw(",\"probing\":").flag(s.probing);
    out.raw(",\"config\":");
    write_config(out, s.config);
    out.raw(",\"devices\":[");
    for (size_t i = 0; i < s.devices.size(); ++i) {
        if (i) out.raw(",");
        write_device(out, s.devices[i]);
    }
    out.raw("],\"totals\":");
    write_counts(out, s.totals);
    out.raw(",\"recent\":");
    write_records(out, s.recent);
    out.raw(",\"openDevice\":").opt_num(s.openDevice);
    out.raw(",\"deviceRecords\":");
    write_records(out, s.deviceRecords);
    out.raw(",\"deviceRecordCount\":").num(s.deviceRecordCount);
    // The upload object is written in place, and its closing brace stands at the front of the
    // "dataDir" piece below.
    out.raw(",\"upload\":{\"lastOkAt\":").opt_num(s.upload.lastOkAt);
    out.raw(",\"lastError\":").opt_str(s.upload.lastError);
    out.raw(",\"lastErrorAt\":").opt_num(s.upload.lastErrorAt);
    out.raw(",\"retryAt\":").opt_num(s.upload.retryAt);
    out.raw("},\"dataDir\":").str(s.dataDir);
    out.raw(",\"saving\":");
    write_saving(out, s.saving);
    out.raw("}");
    // The move is needed: `text` is a member, not a local variable, so a plain return would copy
    // the whole buffer.
    return std::move(out.text);
}

}  // namespace talven
