// Terminal mode: draws the screen model when it changed, in place below what the terminal showed before (a
// script's instructions stay readable above it), and runs the typed commands.
#include "logonui/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/cli.h"

namespace logonui {
namespace {

int Luma(uint32_t argb) {
    return int((((argb >> 16) & 0xFF) * 299 + ((argb >> 8) & 0xFF) * 587 + (argb & 0xFF) * 114) / 1000);
}

bool Dark(const Bitmap &b, int x, int y) {
    if (x < 0 || y < 0 || x >= b.width || y >= b.height) return false;
    return Luma(b.argb[size_t(y) * size_t(b.width) + size_t(x)]) < 128;
}

bool Visible(const Field &f, bool selected) {
    return f.state == CPFS_DISPLAY_IN_BOTH ||
           (selected ? f.state == CPFS_DISPLAY_IN_SELECTED_TILE : f.state == CPFS_DISPLAY_IN_DESELECTED_TILE);
}

}  // namespace

bool LooksLikeCode(const Bitmap &b) {
    if (b.width < 21 || b.height < 21 || b.argb.size() != size_t(b.width) * size_t(b.height)) return false;
    size_t two_tone = 0;
    for (uint32_t p : b.argb) {
        int l = Luma(p);
        if (l < 64 || l > 192) ++two_tone;
    }
    return two_tone * 100 >= b.argb.size() * 95;
}

std::vector<std::string> RenderBitmap(const Bitmap &b, int max_columns) {
    std::vector<std::string> lines;
    if (b.width <= 0 || b.height <= 0 || b.argb.size() != size_t(b.width) * size_t(b.height)) return lines;
    // The top-left finder pattern is 7 modules wide: its first dark run gives the module size.
    int step = 0, x0 = 0, y0 = 0;
    for (int y = 0; y < b.height && !step; ++y)
        for (int x = 0; x < b.width; ++x)
            if (Dark(b, x, y)) {
                int run = 0;
                while (Dark(b, x + run, y)) ++run;
                if (run >= 7) {
                    step = run / 7;
                    x0 = x % step;
                    y0 = y % step;
                }
                break;
            }
    if (step <= 0 || (b.width - x0) / step > max_columns) {
        step = std::max(1, (b.width + max_columns - 1) / max_columns);
        x0 = y0 = 0;
    }
    int half = step / 2;
    int cols = (b.width - x0) / step, rows = (b.height - y0) / step;
    for (int r = 0; r < rows; r += 2) {
        std::string line;
        for (int c = 0; c < cols; ++c) {
            int x = x0 + c * step + half;
            bool top = !Dark(b, x, y0 + r * step + half);
            bool bottom = r + 1 < rows && !Dark(b, x, y0 + (r + 1) * step + half);
            line += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        lines.push_back(line);
    }
    return lines;
}


namespace {

// A tile's text on one line: control characters (line breaks, escapes) become blanks, so a text can neither
// break the layout nor steer the terminal.
std::string OneLine(std::string text) {
    for (char &c : text)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = ' ';
    return text;
}

// A field as the tile shows it, without the "[id]" in front: text fields and links show their text, edit
// boxes their label (LogonUI's hint) and what they hold, a checkbox its own label. Empty when the tile shows
// nothing for it.
std::vector<std::string> FieldLines(const Field &f) {
    std::string line;
    const std::string label = OneLine(f.label), text = OneLine(f.text);
    switch (f.type) {
    case CPFT_LARGE_TEXT:
    case CPFT_SMALL_TEXT:
        line = text;
        break;
    case CPFT_COMMAND_LINK:
        if (!text.empty()) line = "link: " + text;
        break;
    case CPFT_EDIT_TEXT:
        line = label + ": " + text;
        break;
    case CPFT_PASSWORD_TEXT:
        line = label + ": " + std::string(size_t(std::count_if(f.text.begin(), f.text.end(), [](char c) {
                                           return (c & 0xC0) != 0x80;  // one star per character
                                       })),
                                       '*');
        break;
    case CPFT_CHECKBOX:
        line = std::string(f.checked ? "[x] " : "[ ] ") + label;
        break;
    case CPFT_COMBOBOX: {
        line = label + ": " + (f.combo_selected < f.combo_items.size() ? OneLine(f.combo_items[f.combo_selected]) : "");
        std::string items;
        for (const std::string &item : f.combo_items) items += (items.empty() ? "" : ", ") + OneLine(item);
        if (!items.empty()) line += " (of " + items + ")";
        break;
    }
    case CPFT_SUBMIT_BUTTON:
        line = "\u2192 submit button, beside [" + std::to_string(f.submit_adjacent) + "]";
        break;
    case CPFT_TILE_IMAGE: {
        if (!f.bitmap) return {};
        if (!LooksLikeCode(*f.bitmap))
            return {"image " + std::to_string(f.bitmap->width) + "x" + std::to_string(f.bitmap->height)};
        std::vector<std::string> lines = {"image:"};
        for (const std::string &row : RenderBitmap(*f.bitmap)) lines.push_back("    " + row);
        return lines;
    }
    default:
        break;
    }
    if (line.empty()) return {};
    if (f.interactive == CPFIS_DISABLED) line += "  (disabled)";
    if (f.interactive == CPFIS_FOCUSED && (f.type == CPFT_EDIT_TEXT || f.type == CPFT_PASSWORD_TEXT))
        line += "  (focused)";
    return {line};
}

std::string Title(const Tile &t) {
    for (const Field &f : t.fields)
        if ((f.type == CPFT_LARGE_TEXT || f.type == CPFT_SMALL_TEXT) && Visible(f, false) && !f.text.empty())
            return OneLine(f.text);
    return {};
}

constexpr char kCommands[] = "commands: select, type, check, click, submit, help (explains them), quit";

constexpr char kHelp[] =
    "select N            selects tile N of the list (select {clsid}: that provider's\n"
    "                    first tile)\n"
    "type FIELD TEXT     types TEXT into an edit or password field of the selected\n"
    "                    tile, replacing what it holds (type FIELD alone empties it)\n"
    "check FIELD on|off  ticks or clears a checkbox\n"
    "click FIELD         clicks a command link (\"link: ...\")\n"
    "submit              presses the selected tile's submit button (\u2192, when it shows\n"
    "                    one): the tile hands over its credential and LogonUI tries\n"
    "                    the logon\n"
    "help                this text\n"
    "quit                tears the tiles down and leaves (so does Ctrl-D)\n"
    "FIELD is the number in brackets before a field of the selected tile: 4 for\n"
    "\"[4] Password: \". The status and result texts the tiles report show below.";

// The terminal: shows a text in place of the one shown before, and only when it differs. On a terminal the
// cursor goes back up over the rows drawn last (and the command lines the terminal echoed since), so what
// was on the screen before the first drawing stays; elsewhere each new text is simply written out.
class Display {
public:
    Display() : tty_(isatty(STDOUT_FILENO) == 1), echo_(isatty(STDIN_FILENO) == 1) {}

    void Show(const std::string &text) {
        std::lock_guard<std::mutex> lock(mu_);
        bool changed = text != shown_;
        if (!changed && !typed_) return;
        if (tty_) {
            // Back over the echoed command lines, and over the old text when it changed.
            int up = typed_ + (changed ? rows_ : 0);
            std::string out = "\r";
            if (up) out += "\033[" + std::to_string(up) + "A";
            out += "\033[J";
            if (changed) out += text;
            out += Prompt();
            fputs(out.c_str(), stdout);
            if (changed) rows_ = Rows(text);
        } else if (changed) {
            fputs((text + "\n").c_str(), stdout);
        }
        typed_ = 0;
        shown_ = text;
        fflush(stdout);
    }
    // A command line was typed: the terminal echoed it below the prompt.
    void Typed() {
        std::lock_guard<std::mutex> lock(mu_);
        if (echo_) ++typed_;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(mu_);
        if (tty_) fputs("\n", stdout);
        fflush(stdout);
    }

private:
    const char *Prompt() const { return echo_ ? "> " : ""; }
    // Rows the text takes on the terminal: each line wraps at its width.
    static int Rows(const std::string &text) {
        winsize ws{};
        int columns = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col ? ws.ws_col : 80;
        int rows = 0, width = 0;
        for (unsigned char c : text) {
            if (c == '\n') {
                rows += std::max(1, (width + columns - 1) / columns);
                width = 0;
            } else if ((c & 0xC0) != 0x80) {
                ++width;  // one column per character (the block characters are narrow)
            }
        }
        return rows;
    }

    std::mutex mu_;
    const bool tty_, echo_;
    std::string shown_;
    int rows_ = 0;   // rows of the text shown last
    int typed_ = 0;  // command lines echoed since
};

}  // namespace

std::string DrawScreen(const std::vector<Tile> &tiles) {
    std::ostringstream out;
    out << "Tiles:\n";
    const Tile *selected = nullptr;
    for (size_t i = 0; i < tiles.size(); ++i) {
        const Tile &t = tiles[i];
        if (t.selected) selected = &t;
        out << (t.selected ? " > " : "   ") << i << "  " << Title(t) << "  (" << GuidText(t.provider) << " #" << t.index
            << ")\n";
    }
    if (tiles.empty()) out << "   (none)\n";
    if (selected) {
        out << "\nTile " << (selected - tiles.data()) << ":\n";
        for (const Field &f : selected->fields) {
            if (!Visible(f, true)) continue;
            std::vector<std::string> lines = FieldLines(f);
            for (size_t i = 0; i < lines.size(); ++i)
                out << (i ? "     " : "  [" + std::to_string(f.id) + "] ") << lines[i] << "\n";
        }
    }
    return out.str();
}

namespace {

// Why a command cannot act on field id of the selected tile (it must be shown there and be of the kind the
// command works on); empty when it can.
std::string Unusable(const std::vector<Tile> &tiles, DWORD id,
                     std::initializer_list<CREDENTIAL_PROVIDER_FIELD_TYPE> types, const char *kind) {
    auto tile = std::find_if(tiles.begin(), tiles.end(), [](const Tile &t) { return t.selected; });
    if (tile == tiles.end()) return "no tile is selected (select N first)";
    const Field *f = tile->field(id);
    if (!f || !Visible(*f, true) || std::find(types.begin(), types.end(), f->type) == types.end())
        return "[" + std::to_string(id) + "] is not " + kind + " of the selected tile";
    return {};
}

}  // namespace

int RunInteractive(Options options) {
    std::mutex mu;  // the texts below
    std::condition_variable cv;
    bool dirty = true;
    std::deque<std::string> notes;  // the latest status and result texts the tiles reported
    std::string reply;              // to the last command
    options.on_event = [&](const Event &e) {
        std::lock_guard<std::mutex> lock(mu);
        std::string kind = e.value("event", "");
        std::string text = e.value("text", "");
        if ((kind == "status" || kind == "report") && !text.empty()) notes.push_back(kind + ": " + text);
        if (kind == "lsa") notes.push_back("logon: " + e.value("status", ""));
        while (notes.size() > 5) notes.pop_front();
        dirty = true;
        cv.notify_all();
    };
    Host host;
    if (FAILED(host.Start(options))) {
        fprintf(stderr, "logonui: the host did not start\n");
        return 1;
    }
    Display display;
    std::mutex draw_mu;  // one drawing at a time, in the order the screens were read
    // Draws the screen as it is now (the display skips it when nothing changed). Not under mu: the host
    // records events under its own lock and then takes ours.
    auto redraw = [&] {
        std::lock_guard<std::mutex> drawing(draw_mu);
        std::string text = DrawScreen(host.Tiles());
        bool ended = host.Ended();
        {
            std::lock_guard<std::mutex> lock(mu);
            dirty = false;
            if (!notes.empty()) text += "\n";
            for (const std::string &n : notes) text += n + "\n";
            if (!reply.empty()) text += "\n" + reply + "\n";
        }
        text += std::string(ended ? "(the run has ended: quit to leave)" : kCommands) + "\n";
        display.Show(text);
    };
    std::atomic<bool> done{false};
    std::thread drawer([&] {
        std::unique_lock<std::mutex> lock(mu);
        while (!done) {
            cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return dirty || done.load(); });
            if (!dirty || done) continue;
            lock.unlock();
            redraw();
            lock.lock();
        }
    });

    // What a failed call means to whoever typed the command.
    auto explain = [](const std::string &cmd, HRESULT hr) -> std::string {
        if (SUCCEEDED(hr)) return {};
        if (hr == E_UNEXPECTED) return cmd + ": no tile is selected (select N first)";
        if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) return cmd + ": the run has ended (quit to leave)";
        char code[16];
        snprintf(code, sizeof code, "0x%08X", unsigned(hr));
        return cmd + ": the tile refused it (" + code + ")";
    };
    auto field_number = [](std::istringstream &in, DWORD *field) {
        std::string word;
        int64_t n = 0;
        if (!(in >> word) || !cli::ParseInteger(word, 0, 0xFFFFFFFF, &n)) return false;
        *field = DWORD(n);
        return true;
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        display.Typed();
        std::istringstream in(line);
        std::string cmd, answer;
        in >> cmd;
        if (cmd == "quit" || cmd == "exit") break;
        DWORD field = 0;
        if (cmd.empty()) {
        } else if (cmd == "help") {
            answer = kHelp;
        } else if (cmd == "select") {
            std::string what;
            in >> what;
            GUID clsid;
            int64_t n = 0;
            if (ParseGuid(what, &clsid)) {
                HRESULT hr = host.SelectTile(clsid);
                answer = hr == E_INVALIDARG ? line + ": that provider has no tile" : explain(line, hr);
            } else if (cli::ParseInteger(what, 0, INT32_MAX, &n)) {
                HRESULT hr = host.SelectTile(size_t(n));
                answer = hr == E_INVALIDARG ? line + ": no such tile" : explain(line, hr);
            } else {
                answer = "select: which tile? (select N, N from the list, or select {clsid})";
            }
        } else if (cmd == "type") {
            if (!field_number(in, &field)) {
                answer = "type: give FIELD TEXT, FIELD being the number in brackets before the field";
            } else {
                std::string text;
                std::getline(in >> std::ws, text);
                answer = Unusable(host.Tiles(), field, {CPFT_EDIT_TEXT, CPFT_PASSWORD_TEXT}, "an edit box");
                if (answer.empty()) answer = explain("type " + std::to_string(field), host.SetText(field, text));
                else answer = "type: " + answer;
            }
        } else if (cmd == "check") {
            std::string state;
            if (!field_number(in, &field) || !(in >> state) || (state != "on" && state != "off")) {
                answer = "check: give FIELD on|off";
            } else {
                answer = Unusable(host.Tiles(), field, {CPFT_CHECKBOX}, "a checkbox");
                answer = answer.empty() ? explain(line, host.SetCheckbox(field, state == "on")) : "check: " + answer;
            }
        } else if (cmd == "click") {
            if (!field_number(in, &field)) {
                answer = "click: give FIELD, the number in brackets before the link";
            } else {
                answer = Unusable(host.Tiles(), field, {CPFT_COMMAND_LINK}, "a link");
                answer = answer.empty() ? explain(line, host.ClickLink(field)) : "click: " + answer;
            }
        } else if (cmd == "submit") {
            // Only a submit button the tile shows can be pressed.
            std::vector<Tile> tiles = host.Tiles();
            auto tile = std::find_if(tiles.begin(), tiles.end(), [](const Tile &t) { return t.selected; });
            bool button = tile != tiles.end() &&
                          std::any_of(tile->fields.begin(), tile->fields.end(), [](const Field &f) {
                              return f.type == CPFT_SUBMIT_BUTTON && Visible(f, true);
                          });
            if (tile == tiles.end()) answer = "submit: no tile is selected (select N first)";
            else if (!button) answer = "submit: the selected tile shows no submit button";
            else answer = explain(cmd, host.Submit());
        } else {
            answer = cmd + ": unknown command (help lists them)";
        }
        {
            std::lock_guard<std::mutex> lock(mu);
            reply = answer;
        }
        redraw();  // every command gets its answer shown before the next one is read
    }
    host.Stop();
    done = true;
    cv.notify_all();
    drawer.join();
    display.Leave();
    return 0;
}

}  // namespace logonui
