/*
 * Notes a MySQL session on its own link and later ends it from a fresh link, but only when the
 * same server instance still lists that id with the same user, host and database. Note and Moved
 * fill noted_ through instanceOf and listed, both built on rowsOf, which turns every result cell
 * into text or no value. End compares a fresh reading against that record and, only on a full
 * match, sends KILL CONNECTION and polls the process list until the id is gone or the bound runs
 * out. Note must run before End can do anything; until then End returns an empty text.
 */
#include "db/mysql/SessionKill.h"

#include "base/AnsiString.h"
#include "base/Language.h"
#include "base/NumberText.h"
#include "db/EUniError.h"

#include <string_view>
#include <thread>
#include <vector>

namespace korvalo {

namespace {

using Cells = std::vector<std::optional<std::string>>;

// Every row of a query, each value as its text; NULL as no value.
std::vector<Cells> rowsOf(Client& client, std::string_view sql, std::span<const Value> params = {}) {
    // Columns sizes current once per result, each callback fills one cell by column index, and
    // EndRow copies the row out and then resets every cell, so a column the next row leaves unset
    // reads as NULL rather than the previous row's value.
    struct Collector : RowSink {
        std::vector<Cells> rows;
        Cells current;
        void Columns(std::span<const ColumnInfo> columns) override { current.assign(columns.size(), std::nullopt); }
        void Null(std::size_t i) override { current[i].reset(); }
        void Integer(std::size_t i, std::int64_t v) override { current[i] = std::to_string(v); }
        void Double(std::size_t i, double v) override { current[i] = GeneralText(v, 17); }
        void Boolean(std::size_t i, bool v) override { current[i] = v ? "1" : "0"; }
        void Text(std::size_t i, std::string_view v) override { current[i] = std::string(v); }
        void Wide(std::size_t i, std::u16string_view v) override { current[i] = ToUtf8(v); }
        void EndRow() override {
            rows.push_back(current);
            for (auto& cell : current) cell.reset();
        }
    } collector;
    client.Select(sql, params, collector);
    return collector.rows;
}

// A failure that leaves the link standing is a fact about the server; a lost link ends the work.
void rethrowLinkLoss(const EUniError& e) {
    // A bare throw rethrows the exception being handled, so this may only be called inside a catch
    // block; called anywhere else it ends the program through std::terminate.
    if (e.Kind() == Fault::LinkLost) throw;
}

// The server answers KILL of a session that has just ended so.
constexpr int kNoSuchThread = 1094;

}  // namespace

const std::string& SessionKill::Id() const {
    // A static empty string lets Id return a reference even when nothing is noted.
    static const std::string none;
    return noted_ ? noted_->id : none;
}

void SessionKill::Note(Client& own) {
    // Cleared first, so that when a query below throws, no record of an earlier session stays
    // behind for End to act on.
    noted_.reset();
    const auto id = rowsOf(own, "SELECT CONNECTION_ID()");
    // Exactly one row with one non-NULL cell is accepted; anything else fails the note.
    if (id.size() != 1 || id[0].size() != 1 || !id[0][0]) throw EUniError("The server answered SELECT CONNECTION_ID() with no value");
    Record noted{*id[0][0], instanceOf(own), {}};
    const std::optional<Listed> self = listed(own, noted.id);
    if (!self) {
        // A reason set here makes End leave the session alone, since there is nothing to compare
        // the later listing with.
        noted.instance.unknownWhy = Say("sunucunun işlem listesi oturumu göstermiyordu", "the server's process list did not show it");
    } else {
        noted.listed = *self;
    }
    noted_ = std::move(noted);
}

void SessionKill::Moved(Client& own) {
    // Nothing noted, nothing to refresh.
    if (!noted_) return;
    try {
        if (const std::optional<Listed> self = listed(own, noted_->id)) {
            noted_->listed = *self;
            return;
        }
    } catch (const EUniError& e) {
        rethrowLinkLoss(e);
    }
    // Reached both when the list no longer shows the id and when a non-link error was caught. The
    // old listing stays in place, but the reason alone makes End leave the session alone.
    noted_->instance.unknownWhy =
        Say("veritabanı değiştikten sonra sunucunun işlem listesi oturumu göstermiyordu",
            "after the change of database the server's process list did not show it");
}

SessionKill::Instance SessionKill::instanceOf(Client& client) {
    // Uptime is counted from the start of the statement that reads it, as UNIX_TIMESTAMP() is, so
    // their difference is the second the server started, the same on every read. MariaDB keeps the
    // status in information_schema, MySQL 8 in performance_schema.
    static constexpr std::string_view kQueries[] = {
        "SELECT @@server_id, @@hostname, @@port, CAST(UNIX_TIMESTAMP() - CAST(VARIABLE_VALUE AS UNSIGNED) AS SIGNED) "
        "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'UPTIME'",
        "SELECT @@server_id, @@hostname, @@port, CAST(UNIX_TIMESTAMP() - CAST(VARIABLE_VALUE AS UNSIGNED) AS SIGNED) "
        "FROM performance_schema.global_status WHERE VARIABLE_NAME = 'Uptime'",
    };
    Instance instance;
    // The MariaDB query runs first and the MySQL one second; the first that answers returns. When
    // both fail, unknownWhy holds the second one's reason.
    for (const std::string_view sql : kQueries) {
        try {
            const auto rows = rowsOf(client, sql);
            if (rows.size() == 1 && rows[0].size() == 4 && rows[0][3]) {
                instance.serverId = rows[0][0].value_or("");
                instance.hostName = rows[0][1].value_or("");
                instance.port = rows[0][2].value_or("");
                instance.started = *rows[0][3];
                // Drops the reason the first query left when only the second one answered.
                instance.unknownWhy.clear();
                return instance;
            }
            instance.unknownWhy = Say("sunucu ne zaman başladığını söylemedi", "the server did not say when it started");
        } catch (const EUniError& e) {
            rethrowLinkLoss(e);
            instance.unknownWhy = Say("sunucu ne zaman başladığını söylemedi: ", "the server did not say when it started: ") +
                                  AnsiToUtf8(e.Message());
        }
    }
    return instance;
}

std::optional<SessionKill::Listed> SessionKill::listed(Client& client, const std::string& id) {
    // The id text goes back to an integer so that it binds as a number, "42" becoming 42.
    const Value session[] = {static_cast<std::int64_t>(std::stoll(id))};
    const auto rows = rowsOf(client, "SELECT USER, HOST, DB FROM information_schema.PROCESSLIST WHERE ID = ?", session);
    // No row means no session with this id is listed; only the first row is read.
    if (rows.empty()) return std::nullopt;
    const Cells& row = rows[0];
    // at() throws std::out_of_range when the row has fewer than three columns.
    return Listed{row.at(0).value_or(""), row.at(1).value_or(""), row.at(2)};
}

std::string SessionKill::End(Client& fresh, std::chrono::seconds bound) const {
    if (!noted_) return {};
    const Record& noted = *noted_;
    const std::string& id = noted.id;
    const auto leftAlone = [&id](const std::string& why) {
        return Say("sunucudaki eski oturum (" + id + ") bu bağlantının oturumu olduğu kanıtlanamadığı için sonlandırılmadı: " +
                       why + ". Sunucu, ondan wait_timeout süresince haber alamayınca onu kendisi bitirir",
                   "the server's old session (" + id + ") was not ended, as it could not be proved to be this link's: " +
                       why + ". The server ends it itself once it has heard nothing of it for its wait_timeout");
    };
    // The instance is checked before the listing: an id proves nothing on a server that may have
    // restarted or be another node.
    if (!noted.instance.unknownWhy.empty()) return leftAlone(noted.instance.unknownWhy);
    const Instance now = instanceOf(fresh);
    if (!now.unknownWhy.empty()) return leftAlone(now.unknownWhy);
    // The comparison covers server id, host name, port and start second; unknownWhy is empty on
    // both sides by now.
    if (now != noted.instance) {
        // Restarted, or another node: the id may name any session there.
        std::string later;
        try {
            // With now.started "5000" and the noted "4400", later becomes "600". A zero or
            // negative difference, or a start that is not a number, leaves later empty and picks
            // the other-server message.
            const long long seconds = std::stoll(now.started) - std::stoll(noted.instance.started);
            if (seconds > 0) later = std::to_string(seconds);
        } catch (...) {
        }
        const std::string host = AnsiToUtf8(now.hostName);
        const std::string was = AnsiToUtf8(noted.instance.hostName);
        return leftAlone(later.empty()
                             ? Say("bu adreste artık başka bir sunucu yanıt veriyor (" + host + ", server_id " + now.serverId +
                                       "; oturum " + was + ", server_id " + noted.instance.serverId + " üzerindeydi)",
                                   "another server now answers at this address (" + host + ", server_id " + now.serverId +
                                       "; the session was on " + was + ", server_id " + noted.instance.serverId + ")")
                             : Say("bu adresteki sunucu, oturumun sunucusundan " + later +
                                       " saniye sonra başlamış başka bir örnek (yeniden başlatıldı ya da başka bir sunucu "
                                       "yanıt veriyor)",
                                   "the server at this address is another instance, started " + later +
                                       " s after the session's (it was restarted, or another server answers)"));
    }
    const std::optional<Listed> listedNow = listed(fresh, id);
    // Within one instance an id names one session at a time, and the same user sees all of its own.
    if (!listedNow) return {};
    // A NULL database and an empty one differ here, since Listed keeps database optional.
    if (*listedNow != noted.listed) {
        const auto who = [](const Listed& l) {
            return AnsiToUtf8(l.user) + "@" + AnsiToUtf8(l.host) + (l.database ? " (" + AnsiToUtf8(*l.database) + ")" : "");
        };
        return leftAlone(Say("sunucu bu numarayla " + who(*listedNow) + " oturumunu gösteriyor, " + who(noted.listed) +
                                 " oturumunu değil",
                             "the server lists that id as " + who(*listedNow) + ", not as " + who(noted.listed)));
    }

    // KILL CONNECTION rolls back its transaction and lets go of its locks. A statement the session
    // was running (a COMMIT, say) is finished or undone once the server no longer lists it.
    using Clock = std::chrono::steady_clock;
    // The deadline is taken before the KILL, so the bound covers both the KILL and the waiting.
    const Clock::time_point deadline = Clock::now() + bound;
    try {
        fresh.Execute("KILL CONNECTION " + std::to_string(std::stoll(id)));
    } catch (const EUniError& e) {
        // 1094 means the session ended between the listing and the KILL; the loop below then finds
        // the id gone. Any other error propagates.
        if (e.ErrorCode() != kNoSuchThread) throw;
    }
    for (;;) {
        // The listing is checked before the clock, so a session gone right at the deadline still
        // counts as ended, and a zero bound still checks once. Polls every 10 ms.
        if (!listed(fresh, id)) return {};
        if (Clock::now() >= deadline) {
            throw EUniError(Say("sunucu onu " + std::to_string(bound.count()) + " saniye içinde bitirmedi",
                                "the server did not end it within " + std::to_string(bound.count()) + " s"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace korvalo
