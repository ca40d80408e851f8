// Terminal mode: draws the screen model after every change and runs the typed commands.
#include "logonui/terminal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace logonui {
namespace {

int Luma(uint32_t argb) {
    return int((((argb >> 16) & 0xFF) * 299 + ((argb >> 8) & 0xFF) * 587 + (argb & 0xFF) * 114) / 1000);
}

bool Dark(const Bitmap &b, int x, int y) {
    if (x < 0 || y < 0 || x >= b.width || y >= b.height) return false;
    return Luma(b.argb[size_t(y) * size_t(b.width) + size_t(x)]) < 128;
}

const char *TypeName(CREDENTIAL_PROVIDER_FIELD_TYPE t) {
    switch (t) {
    case CPFT_LARGE_TEXT: return "large";
    case CPFT_SMALL_TEXT: return "small";
    case CPFT_COMMAND_LINK: return "link";
    case CPFT_EDIT_TEXT: return "edit";
    case CPFT_PASSWORD_TEXT: return "password";
    case CPFT_TILE_IMAGE: return "image";
    case CPFT_CHECKBOX: return "checkbox";
    case CPFT_COMBOBOX: return "combo";
    case CPFT_SUBMIT_BUTTON: return "submit";
    default: return "?";
    }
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

std::string DrawScreen(const std::vector<Tile> &tiles, long selected) {
    std::ostringstream out;
    out << "Tiles:\n";
    for (size_t i = 0; i < tiles.size(); ++i) {
        const Tile &t = tiles[i];
        std::string title;
        for (const Field &f : t.fields)
            if ((f.type == CPFT_LARGE_TEXT || f.type == CPFT_SMALL_TEXT) && Visible(f, false) && !f.text.empty()) {
                title = f.text;
                break;
            }
        out << (long(i) == selected ? " > " : "   ") << i << "  " << GuidText(t.provider) << " #" << t.index
            << "  " << title << "\n";
    }
    if (selected >= 0 && size_t(selected) < tiles.size()) {
        const Tile &t = tiles[size_t(selected)];
        out << "\nSelected tile " << selected << ":\n";
        for (const Field &f : t.fields) {
            if (!Visible(f, true)) continue;
            out << "  [" << f.id << "] " << TypeName(f.type) << " " << f.label;
            if (f.interactive == CPFIS_DISABLED) out << " (disabled)";
            if (f.interactive == CPFIS_FOCUSED) out << " (focused)";
            if (f.type == CPFT_PASSWORD_TEXT) out << ": " << std::string(f.text.size(), '*');
            else if (f.type == CPFT_CHECKBOX) out << ": " << (f.checked ? "[x]" : "[ ]");
            else if (f.type != CPFT_TILE_IMAGE && f.type != CPFT_SUBMIT_BUTTON) out << ": " << f.text;
            out << "\n";
            if (f.type == CPFT_TILE_IMAGE && f.bitmap) {
                if (LooksLikeCode(*f.bitmap)) {
                    for (const std::string &line : RenderBitmap(*f.bitmap)) out << "      " << line << "\n";
                } else {
                    out << "      [image " << f.bitmap->width << "x" << f.bitmap->height << "]\n";
                }
            }
        }
    }
    return out.str();
}

int RunInteractive(Options options) {
    std::mutex mu;
    std::condition_variable cv;
    bool dirty = true;
    std::vector<std::string> notes;  // status and report texts
    options.on_event = [&](const Event &e) {
        std::lock_guard<std::mutex> lock(mu);
        std::string kind = e.value("event", "");
        if ((kind == "status" || kind == "report") && !e.value("text", "").empty()) notes.push_back(kind + ": " + e.value("text", ""));
        if (kind == "lsa") notes.push_back("logon: " + e.value("status", ""));
        dirty = true;
        cv.notify_all();
    };
    Host host;
    if (FAILED(host.Start(options))) {
        fprintf(stderr, "logonui: the host did not start\n");
        return 1;
    }
    std::atomic<bool> done{false};
    std::thread drawer([&] {
        std::unique_lock<std::mutex> lock(mu);
        while (!done) {
            cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return dirty || done.load(); });
            if (!dirty) continue;
            dirty = false;
            std::vector<std::string> shown = notes;
            lock.unlock();
            std::string screen = DrawScreen(host.Tiles(), host.Selected());
            printf("\033[H\033[2J%s\n", screen.c_str());
            for (const std::string &n : shown) printf("%s\n", n.c_str());
            printf("%s\n> ", host.Ended() ? "(ended: quit to leave)" : "commands: select N, type FIELD TEXT, click FIELD, submit, quit, help");
            fflush(stdout);
            lock.lock();
        }
    });
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        HRESULT hr = S_OK;
        if (cmd == "quit" || cmd == "exit") break;
        if (cmd == "select") {
            std::string what;
            in >> what;
            GUID clsid;
            hr = ParseGuid(what, &clsid) ? host.SelectTile(clsid) : host.SelectTile(size_t(strtoul(what.c_str(), nullptr, 10)));
        } else if (cmd == "type") {
            DWORD field = 0;
            in >> field;
            std::string text;
            std::getline(in >> std::ws, text);
            hr = host.SetText(field, text);
        } else if (cmd == "click") {
            DWORD field = 0;
            in >> field;
            hr = host.ClickLink(field);
        } else if (cmd == "submit") {
            hr = host.Submit();
        } else if (cmd == "help" || cmd.empty()) {
        } else {
            hr = E_INVALIDARG;
        }
        std::lock_guard<std::mutex> lock(mu);
        if (FAILED(hr)) notes.push_back(cmd + ": failed " + std::to_string(hr));
        dirty = true;
        cv.notify_all();
    }
    host.Stop();
    done = true;
    cv.notify_all();
    drawer.join();
    printf("\n");
    return 0;
}

}  // namespace logonui
