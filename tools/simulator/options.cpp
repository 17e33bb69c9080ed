/*
 * Turns the command line into an Options value, which Target reads while it plays the upload.
 * parse_options walks the arguments once and looks each option that takes a value up in a table of
 * small functions, which convert the text and store it. Faults meant for one record go through
 * record_arg, which finds or creates that record's entry, so several options can add to the same
 * one. Bad input ends the process through usage_error, so the helpers have no error value to hand
 * back. Target also calls unescape, on scripted answers.
 */
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>

namespace {

// A raw string, so its backslashes and quotes print as written; the text must not hold a closing
// parenthesis directly followed by a double quote, which would end it. The defaults it quotes are
// set elsewhere, in Options and in reject, and have to be changed together with it.
const char kHelp[] = R"(usage: zentrava-target [options]

Creates a pseudo-terminal that behaves like a target device, prints its path on one
line, and answers one upload. Exit status: 0 when the image arrived whole, 2 when it
did not (the reason is printed), 1 for bad options or a device it cannot take.
Only Linux tells it of the host's opens and closes; elsewhere it ends as on --device.

  --link PATH          also make PATH a symbolic link to the device; only nothing,
                       or a symbolic link to a terminal device (as one left by an
                       earlier run), is replaced there: anything else is an error
  --device PATH        play the target on this serial port instead (the far end of a
                       null-modem cable from the host's port): locked, raw 8N1 at
                       --baud (default 115200), its settings given back at the end;
                       the real line keeps the pace, and since the host's opens and
                       closes cannot be seen there, it ends a second after the
                       --expect image is whole, after --records, or after --idle
  --out FILE           write the received image (accepted records, in order) to FILE
  --expect FILE        firmware file (hex text) the received image must equal; one
                       that cannot be read, or is no such text, is an error at once
  --baud B             behave as a line of B bit/s, 10 bits a byte: an answer goes
                       out no earlier than the record could have arrived, and takes
                       its own byte times
  --delay MS           wait MS before every answer to a record
  --records N          end after N accepted records, without waiting for the host
                       to let go (a second later, so that the last answer is read)
  --idle S             give up after S seconds without a byte or an open (default
                       30, counted from the host's first open or byte: without
                       --idle it waits for the host as long as it takes)
  --judge-line R[:F]   listen at R bit/s and frame F (default 8N1: data bits 5-8,
                       parity N/E/O/M/S, stop bits 1 or 2), as a real target does:
                       whenever bytes arrive, the device's settings (what the host
                       or a serial server set) are looked at, and bytes that arrive
                       while it is set otherwise are not understood (taken as
                       noise); the summary then names the setting, and the exit
                       status is 2. On the simulator's own pseudo-terminal only
  --events             print a line as each step happens: "event wake", "event
                       download", "event record N" (record N taken whole)

  --announce TEXT      the announcement (default "pyr07"); "" sends none
  --announce-split MS  send the announcement in two halves, MS apart
  --chatter TEXT       talk before the announcement (boot text), at the line's pace
  --chatter-noise N    talk N pseudo-random bytes before the announcement, likewise
  --announce-delay MS  wait MS before the announcement (after the talk, if any)
  --download-answer T  the answer to "@#" (default "F"); "" sends none
  --download-delay MS  time taken to enter download mode before answering (default 0)

Per record N (1 for the first record of the image):
  --reject N:HH[:K]    answer the first K (default 1) transmissions with byte 0xHH
  --answer N:TEXT      answer the first transmission with TEXT instead of ACK
  --pause N:MS         answer XOFF, then ACK MS later
  --silent N           send no answer
  --noise N:COUNT      answer with COUNT pseudo-random bytes, at the line's pace
  --stall N            stop reading halfway through record N, until the host lets
                       go (the host's writes back up); the summary says when

  --hangup-at WHEN     close the device (as if unplugged): "probe" at the host's
                       first open (its number then stays taken, the name gone,
                       until a signal or --idle ends the simulator, so that the
                       host's next open finds no other device under it), "settle"
                       a second after its second open, "wake" instead of the
                       announcement, "sync" half a second into a half-sent
                       announcement, "download" right after the F, "record:N"
                       halfway through record N, "answer:N" once record N is in,
                       instead of answering; the summary says when

When several faults are asked for one record, the first of these that applies is
played, and only it: a stall or a hang-up halfway through the record (in this order),
a hang-up instead of the answer, silence, noise, a rejection (while its K last), the
scripted answer (first transmission only), the pause (first transmission only); else
the record gets its ACK.

TEXT takes C escapes (\r \n \\ \xHH); "|MS|" inside an answer waits MS between its
parts (write a literal | as \x7C).
)";

// Being noreturn, it lets callers use a value right after their check, with no else branch.
[[noreturn]] void usage_error(const std::string& what) {
    std::fprintf(stderr, "zentrava-target: %s (see --help)\n", what.c_str());
    std::exit(1);
}

// Negative numbers are refused because several fields of Options and RecordFault use -1 for "not
// asked for", as records and pause_ms do.
long to_long(const std::string& s, const std::string& option) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "12x" leaves end on the x and is
    // refused. The empty string needs its own test: end would then point at the terminator and the
    // text would pass as 0.
    if (s.empty() || *end != '\0' || v < 0) usage_error("bad number for " + option + ": " + s);
    return v;
}

/// "N:REST" -> the fault of record N, and REST.
std::pair<RecordFault*, std::string> record_arg(Options& o, const std::string& v,
                                                const std::string& option) {
    // Only the first colon splits: "2:15:4" gives record 2 and "15:4". With no colon, substr takes
    // the whole text as the number and REST is empty, which is what --silent and --stall expect.
    const size_t colon = v.find(':');
    const long n = to_long(v.substr(0, colon), option);
    // Target looks faults up under the accepted count plus one, so an entry for record 0 would
    // never be found.
    if (n < 1) usage_error(option + " counts records from 1");
    // operator[] creates a fault with its defaults on first mention and returns the existing one
    // later, so "--silent 2 --reject 2:15" fills a single entry. The pointer stays good while
    // other records are added, since a std::map does not move its elements.
    return {&o.faults[n], colon == std::string::npos ? "" : v.substr(colon + 1)};
}

// "2:15:3" makes record 2 answer 0x15 three times: Target counts tries from 0 and rejects while
// the count is below reject_times, so tries 0, 1 and 2 are rejected and the fourth transmission is
// not.
void reject(Options& o, const std::string& v, const std::string& option) {
    auto [fault, rest] = record_arg(o, v, option);
    const size_t colon = rest.find(':');
    const std::string hex = rest.substr(0, colon);
    char* end = nullptr;
    const long byte = std::strtol(hex.c_str(), &end, 16);
    // The range is checked while the value is still a long; the cast below would otherwise cut
    // 0x115 down to 0x15 without a word.
    if (hex.empty() || *end != '\0' || byte < 0 || byte > 255) {
        usage_error("bad byte for " + option + ": " + hex);
    }
    fault->reject_byte = static_cast<std::uint8_t>(byte);
    fault->reject_times =
        colon == std::string::npos ? 1 : static_cast<int>(to_long(rest.substr(colon + 1), option));
}

/// "RATE[:FRAME]", FRAME as 8N1.
void judge_line(Options& o, const std::string& v, const std::string& option) {
    const size_t colon = v.find(':');
    o.judge_baud = to_long(v.substr(0, colon), option);
    // A rate of 0 is how Options says that no line is judged, so asking for it would silently
    // switch the judging off.
    if (o.judge_baud == 0) usage_error("bad bit rate for " + option + ": " + v);
    // Without a frame, judge_frame keeps what it holds, which is 8N1 unless an earlier
    // --judge-line named another.
    if (colon == std::string::npos) return;
    const std::string f = v.substr(colon + 1);
    // The length is tested first, so the three characters can then be indexed. "7E2" passes; "9N1"
    // fails on the data bits and "8n1" on the parity, which must be a capital.
    if (f.size() != 3 || f[0] < '5' || f[0] > '8' ||
        std::string("NEOMS").find(f[1]) == std::string::npos || (f[2] != '1' && f[2] != '2')) {
        usage_error("bad frame for " + option + " (as 8N1): " + f);
    }
    o.judge_frame = f;
}

// The named phases share the one field o.hangup, so the last of them given wins. The record and
// answer forms set a flag on their own record instead, and can stand beside a phase and each
// other.
void hang_up_at(Options& o, const std::string& v, const std::string& option) {
    const std::pair<const char*, HangUp> phases[] = {{"probe", HangUp::probe},
                                                     {"settle", HangUp::settle},
                                                     {"wake", HangUp::wake},
                                                     {"sync", HangUp::sync},
                                                     {"download", HangUp::download}};
    const auto phase = std::find_if(std::begin(phases), std::end(phases),
                                    [&](const auto& p) { return v == p.first; });
    if (phase != std::end(phases)) {
        o.hangup = phase->second;
    } else if (v.rfind("record:", 0) == 0) {
        // rfind with position 0 can match only at the start, which makes it a prefix test. Both
        // prefixes are 7 characters long, so "record:12" leaves "12" for record_arg.
        record_arg(o, v.substr(7), option).first->hangup_mid = true;
    } else if (v.rfind("answer:", 0) == 0) {
        record_arg(o, v.substr(7), option).first->hangup_answer = true;
    } else {
        usage_error("bad value for " + option + ": " + v);
    }
}

using Apply = std::function<void(Options&, const std::string& value, const std::string& option)>;

/// Every option that takes a value, and what it does with it.
const std::map<std::string, Apply>& options_with_values() {
    // Built on the first call and shared by later ones. parse_options compares an iterator from
    // one call with end() from another, which is valid only because both refer to this same map.
    static const std::map<std::string, Apply> table = {
        {"--link", [](Options& o, const std::string& v, const std::string&) { o.link = v; }},
        {"--device", [](Options& o, const std::string& v, const std::string&) { o.device = v; }},
        {"--out", [](Options& o, const std::string& v, const std::string&) { o.out = v; }},
        {"--expect", [](Options& o, const std::string& v, const std::string&) { o.expect = v; }},
        {"--baud",
         [](Options& o, const std::string& v, const std::string& a) { o.baud = to_long(v, a); }},
        {"--delay", [](Options& o, const std::string& v,
                       const std::string& a) { o.delay_ms = to_long(v, a); }},
        {"--records",
         [](Options& o, const std::string& v, const std::string& a) { o.records = to_long(v, a); }},
        {"--idle",
         [](Options& o, const std::string& v, const std::string& a) {
             o.idle_s = to_long(v, a);
             // The value alone cannot tell a default of 30 from "--idle 30", and Target counts the
             // time before the host arrives only in the second case.
             o.idle_given = true;
         }},
        {"--announce",
         [](Options& o, const std::string& v, const std::string&) { o.announce = unescape(v); }},
        {"--announce-split", [](Options& o, const std::string& v,
                                const std::string& a) { o.announce_split_ms = to_long(v, a); }},
        {"--chatter",
         [](Options& o, const std::string& v, const std::string&) { o.chatter = unescape(v); }},
        {"--chatter-noise", [](Options& o, const std::string& v,
                               const std::string& a) { o.chatter_noise = to_long(v, a); }},
        {"--announce-delay", [](Options& o, const std::string& v,
                                const std::string& a) { o.announce_delay_ms = to_long(v, a); }},
        {"--download-answer", [](Options& o, const std::string& v,
                                 const std::string&) { o.download_answer = unescape(v); }},
        {"--download-delay", [](Options& o, const std::string& v,
                                const std::string& a) { o.download_delay_ms = to_long(v, a); }},
        {"--reject", reject},
        {"--answer",
         [](Options& o, const std::string& v, const std::string& a) {
             auto [fault, rest] = record_arg(o, v, a);
             // Stored with its escapes still in place: send_scripted splits at the bars first and
             // unescapes each part afterwards, so that \x7C can stand for a literal bar.
             fault->answer = rest;
         }},
        {"--pause",
         [](Options& o, const std::string& v, const std::string& a) {
             auto [fault, rest] = record_arg(o, v, a);
             // The time is required, since to_long refuses the empty REST of a bare "3". A pause
             // of 0 still counts as asked for and sends XOFF with the ACK right behind it.
             fault->pause_ms = to_long(rest, a);
         }},
        {"--silent", [](Options& o, const std::string& v,
                        const std::string& a) { record_arg(o, v, a).first->silent = true; }},
        {"--noise",
         [](Options& o, const std::string& v, const std::string& a) {
             auto [fault, rest] = record_arg(o, v, a);
             // A count of 0 leaves the record as if no noise had been asked for, because Target
             // tests for more than 0.
             fault->noise = to_long(rest, a);
         }},
        {"--stall", [](Options& o, const std::string& v,
                       const std::string& a) { record_arg(o, v, a).first->stall_mid = true; }},
        {"--hangup-at", hang_up_at},
        {"--judge-line", judge_line},
    };
    return table;
}

}  // namespace

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept; this test also keeps the
        // read of the next character inside the string.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'r') {
            out += '\r';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && i + 2 < s.size() &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            // Both digits were checked above, so stoi cannot throw here. "\x41" becomes the single
            // character 0x41, and "\x00" a zero byte that stays within the string.
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            // i stands on the x; this moves it to the second digit, and the loop's own step then
            // goes past it.
            i += 2;
        } else {
            // Any other escaped character stands for itself, which is how a double backslash
            // becomes one. An \x without two hex digits lands here too: "\x4" gives "x4".
            out += c;
        }
    }
    return out;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Acts as soon as it is reached: a bad option before it has already ended the run, and
        // whatever follows is not looked at.
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        }
        // Handled apart from the table, whose entries each consume the next argument as a value.
        if (a == "--events") {
            o.events = true;
            continue;
        }
        const auto option = options_with_values().find(a);
        if (option == options_with_values().end()) usage_error("unknown option " + a);
        if (i + 1 >= argc) usage_error("missing value for " + a);
        // The value is taken as it stands, even when it looks like an option: "--out --events"
        // names a file "--events". Stepping i here keeps the loop from reading the value as an
        // option, and a is passed on so that errors can name it.
        option->second(o, argv[++i], a);
    }
    // A real port is set by the simulator itself; only its own pseudo-terminal shows
    // what the host set.
    if (o.judge_baud > 0 && !o.device.empty()) usage_error("--judge-line takes no --device");
    return o;
}
