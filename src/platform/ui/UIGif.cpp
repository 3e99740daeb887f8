#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "NorviaPlatform/Console.h"
#include "NorviaPlatform/Dispatch.h"
#include "NorviaPlatform/UIGif.h"
#include "NorviaPlatform/URLSession.h"
#include "platform/ui/GifDecoder.h"

namespace norvia::platform::ui {

using gifdecoder::canvasBytes;
using gifdecoder::clipOf;
using gifdecoder::dispose;
using gifdecoder::drawFileFrame;
using gifdecoder::GifReader;
using gifdecoder::kBytesPerPixel;
using gifdecoder::saveRect;
using gifdecoder::Scan;
using gifdecoder::scanGif;

// ---- GifImage ---------------------------------------------------------------------------------

GifImage::GifImage(Made, int width, int height, std::string firstFrame, std::string data,
                   std::vector<GifFrameInfo> frames, std::vector<std::size_t> fileFrameOf, std::vector<double> delays,
                   int playCount)
    : Image(width, height, std::move(firstFrame), 1.0, Size{static_cast<double>(width), static_cast<double>(height)}),
      data_(std::move(data)),
      fileFrames_(std::move(frames)),
      fileFrameOf_(std::move(fileFrameOf)),
      delays_(std::move(delays)),
      playCount_(playCount) {}

bool GifImage::isGifData(const std::string& bytes) {
    return bytes.size() >= 6 && (bytes.compare(0, 6, "GIF87a") == 0 || bytes.compare(0, 6, "GIF89a") == 0);
}

std::optional<std::pair<int, int>> GifImage::screenSize(const std::string& bytes) {
    if (!isGifData(bytes)) return std::nullopt;
    GifReader reader(bytes);
    if (!reader.ok()) return std::nullopt;
    return std::pair{reader.canvasWidth(), reader.canvasHeight()};
}

std::shared_ptr<GifImage> GifImage::fromData(std::string bytes, double levelOfIntegrity) {
    if (!isGifData(bytes)) return nullptr;
    Scan scan;
    if (!scanGif(bytes, scan)) return nullptr;
    const int w = scan.width, h = scan.height;
    std::string first(static_cast<std::size_t>(w) * h * kBytesPerPixel, '\0');
    {
        GifReader reader(bytes);
        if (!reader.ok() || reader.nextImage(nullptr, nullptr) != GifReader::Step::image ||
            !reader.drawImage(scan.frames[0], first, w, h))
            return nullptr;
    }
    double level = std::isnan(levelOfIntegrity) ? 1.0 : std::clamp(levelOfIntegrity, 0.0, 1.0);
    const std::size_t n = scan.frames.size();
    const auto kept = std::clamp<std::size_t>(static_cast<std::size_t>(std::llround(n * level)), 1, n);
    std::vector<std::size_t> fileFrameOf;
    std::vector<double> delays;
    for (std::size_t i = 0; i < kept; ++i) fileFrameOf.push_back(i * n / kept);
    for (std::size_t i = 0; i < kept; ++i) {
        std::size_t end = i + 1 < kept ? fileFrameOf[i + 1] : n;
        double d = 0;
        for (std::size_t f = fileFrameOf[i]; f < end; ++f) d += scan.frames[f].delay;
        delays.push_back(d);
    }
    int plays = scan.loopCount < 0 ? 1 : scan.loopCount == 0 ? 0 : scan.loopCount + 1;
    return std::make_shared<GifImage>(Made{}, w, h, std::move(first), std::move(bytes), std::move(scan.frames),
                                      std::move(fileFrameOf), std::move(delays), plays);
}

double GifImage::frameDelay(std::size_t index) const { return delays_.at(index); }

double GifImage::duration() const {
    double d = 0;
    for (double x : delays_) d += x;
    return d;
}

std::size_t GifImage::decodeFrames(
    const std::function<bool(std::size_t index, std::shared_ptr<Image> frame)>& sink) const {
    const int w = width(), h = height();
    std::string canvas(static_cast<std::size_t>(w) * h * kBytesPerPixel, '\0'), backup;
    std::unique_ptr<GifReader> reader;
    std::size_t shown = 0;
    for (std::size_t f = 0; f < fileFrames_.size() && shown < fileFrameOf_.size(); ++f) {
        const GifFrameInfo& info = fileFrames_[f];
        if (info.disposal == GifDisposal::previous) backup = saveRect(canvas, w, clipOf(info, w, h));
        drawFileFrame(reader, data_, f, info, canvas, w, h);
        if (fileFrameOf_[shown] == f) {
            ++shown;
            if (!sink(shown - 1, Image::fromPixels(w, h, canvas))) return shown;
        }
        dispose(info, canvas, w, h, backup);
    }
    return shown;
}

std::shared_ptr<Image> imageFromData(const std::string& bytes, double levelOfIntegrity) {
    if (GifImage::isGifData(bytes)) return GifImage::fromData(bytes, levelOfIntegrity);
    return Image::fromData(bytes);
}

// ---- GifManager -------------------------------------------------------------------------------

namespace {

// What the backup of the largest frame that restores the previous picture takes.
std::size_t backupBytesOf(const GifImage& image) {
    std::size_t backup = 0;
    for (const auto& f : image.fileFrames())
        if (f.disposal == GifDisposal::previous)
            backup = std::max(backup, clipOf(f, image.width(), image.height()).bytes());
    return backup;
}

// A frame composited ahead of its time on a background queue, from the frame on screen. While it runs
// the job alone uses its inputs and results; `done` and `orphaned` are read and written under the
// manager's lock, and the results are taken only once it is done.
struct AheadJob {
    std::shared_ptr<GifImage> gif;
    std::shared_ptr<Image> base;       // the frame shown when it started; nullptr: start from the empty canvas
    std::size_t from = 0, target = 0;  // shown frames
    std::unique_ptr<GifReader> reader;
    std::string backup;  // in: what the shown frame covered, when it restores it; out: the same for target
    bool backupIsCurrent = false;
    std::size_t reserved = 0;  // counted for the job: one canvas and the largest backup
    std::shared_ptr<Image> image;
    std::uint64_t decoded = 0;  // file frames drawn
    bool done = false, orphaned = false;
};

void freeString(std::string& s) { std::string().swap(s); }

// Composites shown frame job.target, which follows shown frame job.from, onto a new canvas.
void compose(AheadJob& job) {
    const GifImage& gif = *job.gif;
    const auto& frames = gif.fileFrames();
    const int w = gif.width(), h = gif.height();
    const std::size_t from = gif.fileFrameOf(job.from), to = gif.fileFrameOf(job.target);
    const GifFrameInfo& shown = frames[from];

    // Start from the picture the shown frame leaves behind when that can be had from it, else from
    // the empty canvas before file frame 0 (which is also what frame 0 itself leaves when it restores
    // the previous picture).
    std::string canvas;
    std::size_t first;
    if (job.base && (shown.disposal != GifDisposal::previous || job.backupIsCurrent)) {
        canvas = job.base->pixels();
        dispose(shown, canvas, w, h, job.backup);
        first = from + 1;
    } else {
        canvas.assign(canvasBytes(gif), '\0');
        first = job.base && from == 0 ? 1 : 0;
    }
    freeString(job.backup);
    job.base.reset();
    for (std::size_t f = first; f <= to; ++f) {
        const GifFrameInfo& info = frames[f];
        if (info.disposal == GifDisposal::previous) {
            freeString(job.backup);  // one backup at a time
            job.backup = saveRect(canvas, w, clipOf(info, w, h));
        }
        drawFileFrame(job.reader, gif.data(), f, info, canvas, w, h);
        ++job.decoded;
        if (f < to) {
            dispose(info, canvas, w, h, job.backup);
            if (info.disposal == GifDisposal::previous) freeString(job.backup);
        }
    }
    job.backupIsCurrent = frames[to].disposal == GifDisposal::previous;
    if (!job.backupIsCurrent) freeString(job.backup);
    job.image = Image::fromPixels(w, h, std::move(canvas));
}

struct Player {
    std::weak_ptr<ImageView> view;
    std::shared_ptr<GifImage> gif;
    int plays = 0;  // 0: forever
    int runsDone = 0;
    bool animating = false, waiting = false, finished = false;
    bool stillCounted = false;  // the still is in the budget (while animating or waiting)
    bool chargedStill = false;  // the still is counted by its image's charge, for the image's life
    std::uint64_t order = 0;    // when it last asked to animate
    std::size_t index = 0;      // the shown frame
    double due = 0;             // uptime at which the next frame is due
    // What the manager shows; nullptr once it let go (stopped, finished, waiting).
    std::shared_ptr<Image> current;
    // Bytes counted for current on its own: it is neither the still nor a held frame.
    std::size_t currentOwnBytes = 0;
    // Held frames: a prefix of the shown frames (frame 0, the still, is always there).
    std::vector<std::shared_ptr<Image>> cache;
    std::size_t cachedFrames = 1;
    std::size_t cachedBytes = 0;  // held frames after the still
    // The decoder, and for a shown frame that restores the previous picture what its rectangle held.
    // While a frame is composited ahead both belong to the job.
    std::unique_ptr<GifReader> reader;
    std::string backup;
    bool backupIsCurrent = false;
    std::shared_ptr<AheadJob> ahead;

    bool fullyCached() const { return cachedFrames >= gif->frameCount(); }
};

struct Load {
    std::weak_ptr<ImageView> view;
    std::uint64_t generation = 0;
    std::shared_ptr<ActivityIndicator> loader;
};

using ViewKey = std::weak_ptr<const View>;
using KeyLess = std::owner_less<ViewKey>;

ViewKey keyOf(const ImageView& view) { return view.weak_from_this(); }

// Work done outside the lock: views are changed, lines printed and frames let go without holding it.
struct Effects {
    std::vector<std::pair<std::weak_ptr<ImageView>, std::shared_ptr<Image>>> shows;
    std::vector<std::shared_ptr<ActivityIndicator>> loadersToRemove;
    // Frames replaced on screen: their bytes stay counted until the view has let go of them too.
    std::vector<std::shared_ptr<Image>> replaced;
    std::size_t replacedBytes = 0;
    std::vector<std::string> lines;
};

std::string sizeText(const GifImage& gif) { return std::to_string(gif.width()) + " x " + std::to_string(gif.height()); }

}  // namespace

// The still of a GIF that decodeGif made, counted in its manager's budget until the image goes.
// Internal to the platform library.
struct __attribute__((visibility("hidden"))) GifBudgetCharge {
    std::weak_ptr<GifManager::State> state;
    std::size_t bytes = 0;

    GifBudgetCharge(std::weak_ptr<GifManager::State> s, std::size_t b) : state(std::move(s)), bytes(b) {}
    ~GifBudgetCharge();
    GifBudgetCharge(const GifBudgetCharge&) = delete;
    GifBudgetCharge& operator=(const GifBudgetCharge&) = delete;

    static void attach(GifImage& image, std::shared_ptr<GifBudgetCharge> charge) { image.charge_ = std::move(charge); }
    // Whether the manager's budget counts the image's still (false for a GIF decoded elsewhere, or by
    // a manager that is gone).
    static bool countedBy(const GifImage& image, const std::weak_ptr<const GifManager::State>& manager) {
        if (!image.charge_) return false;
        const auto& mine = image.charge_->state;
        return !mine.owner_before(manager) && !manager.owner_before(mine);
    }
};

struct GifManager::State : std::enable_shared_from_this<GifManager::State> {
    mutable std::mutex m;
    std::size_t limit;
    std::map<ViewKey, Player, KeyLess> players;
    std::map<ViewKey, Load, KeyLess> loads;
    std::shared_ptr<dispatch::Timer> timer;
    std::uint64_t nextOrder = 1, nextGeneration = 1;
    std::size_t held = 0, peak = 0;
    // Jobs still running for players that let go.
    std::size_t orphaned = 0;
    // Stills of the GIFs decodeGif made that are alive: given back by their images, from any thread and
    // without the lock (an image may go while the lock is held), so kept apart from `held`.
    std::atomic<std::size_t> charged{0};
    // Some GIF waits for memory, or is being admitted: a still given back then wakes it. Set before
    // the budget is read and the still's count is given back before this is read, so one of the two
    // sides always sees the other.
    std::atomic<bool> wantsMemory{false};
    std::size_t inFlight = 0;
    std::uint64_t decoded = 0;

    explicit State(std::size_t l) : limit(l) {}

    void hold(std::size_t bytes) {
        held += bytes;
        peak = std::max(peak, held + charged.load());
    }
    void unhold(std::size_t bytes) { held -= std::min(held, bytes); }

    // ---- the budget ----

    // The still as the player counts it: nothing when its image's charge counts it already.
    static std::size_t stillBytes(const Player& p) { return p.chargedStill ? 0 : canvasBytes(*p.gif); }
    // Playing besides the still and held frames: the frame on screen and the one composited next.
    static std::size_t playingBytes(const Player& p) { return workingSetBytes(*p.gif) - canvasBytes(*p.gif); }

    std::size_t chargeOf(const Player& p) const {
        if (p.waiting) return stillBytes(p);
        if (!p.animating) return 0;
        return stillBytes(p) + p.cachedBytes + (p.fullyCached() ? 0 : playingBytes(p));
    }
    std::size_t totalCharge() const {
        std::size_t sum = orphaned + charged.load();
        for (const auto& [key, p] : players) sum += chargeOf(p);
        return sum;
    }
    // The least p could be charged after giving up every held frame that is worth giving up.
    std::size_t minimalCharge(const Player& p) const {
        if (!p.animating) return chargeOf(p);
        std::size_t work = playingBytes(p);
        return stillBytes(p) + (p.fullyCached() ? std::min(p.cachedBytes, work) : work);
    }

    void dropBackup(Player& p) {
        unhold(p.backup.size());
        freeString(p.backup);
        p.backupIsCurrent = false;
    }

    void evictLastFrame(Player& p) {
        std::size_t i = p.cachedFrames - 1;
        std::shared_ptr<Image> frame = std::move(p.cache[i]);
        std::size_t bytes = canvasBytes(*frame);
        --p.cachedFrames;
        p.cachedBytes -= bytes;
        if (frame == p.current) p.currentOwnBytes = bytes;  // still on screen: now counted as the working frame
        else unhold(bytes);
    }

    // Gives up held frames of players other than `except` until the total charge plus `extra` fits.
    // Partly held GIFs give up frames from their end first (each one is a pure gain); a fully held GIF
    // gives up all of them, and only when that lowers its charge (it needs its working set again).
    bool makeRoom(std::size_t extra, const Player* except) {
        std::size_t minimal = extra + orphaned + charged.load();
        for (const auto& [key, q] : players) minimal += &q == except ? chargeOf(q) : minimalCharge(q);
        if (minimal > limit) return false;
        while (totalCharge() + extra > limit) {
            Player* victim = nullptr;
            for (auto& [key, q] : players)
                if (&q != except && q.animating && !q.fullyCached() && q.cachedFrames > 1 &&
                    (!victim || q.cachedBytes > victim->cachedBytes))
                    victim = &q;
            if (victim) {
                evictLastFrame(*victim);
                continue;
            }
            for (auto& [key, q] : players)
                if (&q != except && q.animating && q.fullyCached() && q.cachedBytes > playingBytes(q) &&
                    (!victim || q.cachedBytes > victim->cachedBytes))
                    victim = &q;
            if (!victim) return false;
            while (victim->cachedFrames > 1) evictLastFrame(*victim);
        }
        return true;
    }

    // ---- players ----

    // Lets go of everything the player holds for playing; the view keeps showing its frame.
    void releaseMemory(Player& p) {
        for (std::size_t i = 1; i < p.cachedFrames; ++i) p.cache[i].reset();
        unhold(p.cachedBytes + p.currentOwnBytes);
        p.cachedFrames = 1;
        p.cachedBytes = 0;
        p.currentOwnBytes = 0;
        p.current.reset();
        p.reader.reset();
        dropBackup(p);
        if (p.ahead) {
            // A job still running keeps its memory counted until it ends.
            if (p.ahead->done) unhold(p.ahead->reserved);
            else orphaned += p.ahead->reserved;
            p.ahead->orphaned = true;
            p.ahead.reset();
        }
    }

    void dropStill(Player& p) {
        if (!p.stillCounted) return;
        unhold(stillBytes(p));
        p.stillCounted = false;
    }

    void halt(Player& p) {
        p.animating = false;
        p.waiting = false;
        releaseMemory(p);
        dropStill(p);
    }

    // Stops playing but keeps its still counted, to go on when memory is freed.
    void pause(Player& p) {
        p.animating = false;
        releaseMemory(p);
        p.waiting = true;
    }

    // Asks to animate: starts at once when the working set fits, else waits with its still counted.
    // False when not even the still fits beside what the others need at least: it stays stopped.
    bool start(Player& p) {
        p.order = nextOrder++;
        // Said before the budget is read: a still given back meanwhile then wakes this one.
        wantsMemory.store(true);
        if (!p.stillCounted) {
            if (!makeRoom(stillBytes(p), &p)) return false;
            hold(stillBytes(p));
            p.stillCounted = true;
        }
        p.waiting = true;
        admit(p);
        return true;
    }

    bool admit(Player& p) {
        wantsMemory.store(true);  // as in start()
        if (!makeRoom(playingBytes(p), &p)) return false;
        p.waiting = false;
        p.animating = true;
        if (p.index == 0) p.current = p.gif;  // the still, counted since the start; later frames are rebuilt
        p.due = dispatch::clock().uptime() + p.gif->frameDelay(p.index);
        return true;
    }

    void admitWaiting() {
        std::vector<Player*> waiting;
        for (auto& [key, p] : players)
            if (p.waiting) waiting.push_back(&p);
        std::sort(waiting.begin(), waiting.end(), [](Player* a, Player* b) { return a->order < b->order; });
        for (Player* p : waiting) admit(*p);
    }

    void erase(std::map<ViewKey, Player, KeyLess>::iterator it) {
        halt(it->second);
        players.erase(it);
    }

    void cancelLoad(const ViewKey& key, Effects& fx) {
        auto it = loads.find(key);
        if (it == loads.end()) return;
        if (it->second.loader) fx.loadersToRemove.push_back(std::move(it->second.loader));
        loads.erase(it);
    }

    // Forgets players and loads whose view is gone. True when a player went (and with it its memory).
    bool purgeExpired() {
        bool erased = false;
        for (auto it = players.begin(); it != players.end();) {
            auto next = std::next(it);
            if (it->first.expired()) {
                erase(it);
                erased = true;
            }
            it = next;
        }
        for (auto it = loads.begin(); it != loads.end();) it = it->first.expired() ? loads.erase(it) : std::next(it);
        return erased;
    }

    void updateTick() {
        bool any = false, waits = false;
        for (const auto& [key, p] : players) {
            any = any || p.animating;
            waits = waits || p.waiting;
        }
        wantsMemory.store(waits);
        if (any && !timer) {
            std::weak_ptr<State> weak = shared_from_this();
            timer =
                dispatch::Timer::scheduledRepeating(TickInterval, dispatch::Queue::main(), [weak](dispatch::Timer&) {
                    if (auto s = weak.lock()) s->tick();
                });
        } else if (!any && timer) {
            timer->invalidate();
            timer.reset();
        }
    }

    // ---- frames ----

    // Starts compositing the next frame of every animating GIF that needs one built, on a background
    // queue. Its memory is part of the player's charge (the frame composited next), so it always fits.
    void startJobs() {
        for (auto& [key, p] : players) {
            if (!p.animating || p.ahead) continue;
            const std::size_t next = p.index + 1;
            if (next >= p.gif->frameCount() || next < p.cachedFrames) continue;  // the still or a held frame
            auto job = std::make_shared<AheadJob>();
            job->gif = p.gif;
            job->base = p.current;
            job->from = p.index;
            job->target = next;
            job->reader = std::move(p.reader);
            unhold(p.backup.size());  // now within the job's share
            job->backup = std::move(p.backup);
            freeString(p.backup);
            job->backupIsCurrent = p.backupIsCurrent;
            p.backupIsCurrent = false;
            job->reserved = canvasBytes(*p.gif) + backupBytesOf(*p.gif);
            hold(job->reserved);
            p.ahead = job;
            ++inFlight;
            std::weak_ptr<State> weak = shared_from_this();
            dispatch::Queue::global()->async([weak, job] { runJob(weak, job); });
        }
    }

    static void runJob(const std::weak_ptr<State>& weak, const std::shared_ptr<AheadJob>& job) {
        compose(*job);
        auto s = weak.lock();
        if (!s) return;
        AheadJob leftOver;  // an orphan's results, let go outside the lock
        bool wake = false;
        {
            std::lock_guard<std::mutex> lk(s->m);
            s->decoded += job->decoded;
            --s->inFlight;
            job->done = true;
            if (job->orphaned) {
                s->orphaned -= std::min(s->orphaned, job->reserved);
                s->unhold(job->reserved);
                leftOver.image = std::move(job->image);
                leftOver.reader = std::move(job->reader);
                leftOver.backup = std::move(job->backup);
                for (const auto& [key, p] : s->players) wake = wake || p.waiting;
            }
        }
        // Memory came free: a GIF waiting for it may start (from the main queue, where players change).
        if (wake)
            dispatch::Queue::main()->async([weak] {
                if (auto state = weak.lock()) state->wakeWaiting();
            });
    }

    void wakeWaiting() {
        std::lock_guard<std::mutex> lk(m);
        purgeExpired();
        admitWaiting();
        updateTick();
        startJobs();
    }

    // Takes the job's frame for shown frame `next`; nullptr while it is still being composited.
    std::shared_ptr<Image> takeAhead(Player& p, std::size_t next) {
        if (!p.ahead || !p.ahead->done) return nullptr;
        std::shared_ptr<AheadJob> job = std::move(p.ahead);
        unhold(job->reserved);
        if (job->target != next || !job->image) return nullptr;  // not the frame wanted: made again
        p.reader = std::move(job->reader);
        p.backup = std::move(job->backup);
        p.backupIsCurrent = job->backupIsCurrent;
        hold(p.backup.size());
        return std::move(job->image);
    }

    void advance(Player& p, double now, Effects& fx) {
        const GifImage& gif = *p.gif;
        std::size_t next = p.index + 1;
        const bool wraps = next == gif.frameCount();
        if (wraps) {
            if (p.plays > 0 && p.runsDone + 1 >= p.plays) {
                ++p.runsDone;
                halt(p);
                p.finished = true;
                return;
            }
            next = 0;
        }
        std::shared_ptr<Image> image;
        std::size_t own = 0;
        bool built = false;
        if (next == 0) {
            image = p.gif;
        } else if (next < p.cachedFrames) {
            image = p.cache[next];
        } else {
            // Not composited yet: shown by the first tick after it is (the timing starts again there).
            image = takeAhead(p, next);
            if (!image) return;
            built = true;
            std::size_t bytes = canvasBytes(*image);
            hold(bytes);
            // Held when it extends the held prefix and fits beside everything charged.
            if (next == p.cachedFrames && totalCharge() + bytes <= limit) {
                p.cache[next] = image;
                ++p.cachedFrames;
                p.cachedBytes += bytes;
                if (p.fullyCached()) {
                    p.reader.reset();
                    dropBackup(p);
                }
            } else {
                own = bytes;
            }
        }
        if (wraps) ++p.runsDone;
        if (!built) dropBackup(p);  // the backup belongs to the frame no longer shown
        if (p.current && p.currentOwnBytes) {
            fx.replaced.push_back(p.current);
            fx.replacedBytes += p.currentOwnBytes;
        }
        p.current = image;
        p.currentOwnBytes = own;
        p.index = next;
        fx.shows.emplace_back(p.view, image);
        double delay = gif.frameDelay(next);
        p.due += delay;
        if (p.due <= now) p.due = now + delay;
    }

    void tick() {
        Effects fx;
        {
            std::lock_guard<std::mutex> lk(m);
            bool freed = purgeExpired();
            const double now = dispatch::clock().uptime();
            for (auto& [key, p] : players) {
                if (!p.animating || now + 1e-9 < p.due) continue;
                bool wasFull = p.fullyCached();
                advance(p, now, fx);
                freed = freed || !p.animating || (!wasFull && p.fullyCached());
            }
            if (freed) admitWaiting();
            updateTick();
        }
        apply(fx);  // the next frames are started once the replaced ones are let go
    }

    void apply(Effects& fx) {
        for (auto& [weakView, image] : fx.shows)
            if (auto view = weakView.lock()) view->setImage(image);
        for (auto& loader : fx.loadersToRemove) {
            loader->stopAnimating();
            loader->removeFromSuperview();
        }
        for (const auto& line : fx.lines) console::print(line);
        fx.replaced.clear();
        std::lock_guard<std::mutex> lk(m);
        unhold(fx.replacedBytes);
        startJobs();
    }

    // Under the lock. The caller then shows the image on the view and applies fx.
    void setLocked(const std::shared_ptr<ImageView>& view, const std::shared_ptr<Image>& image, int loopCount,
                   Effects& fx) {
        purgeExpired();
        ViewKey key = view;
        cancelLoad(key, fx);
        if (auto it = players.find(key); it != players.end()) erase(it);
        if (auto gif = std::dynamic_pointer_cast<GifImage>(image)) {
            Player& p = players[key];
            p.view = view;
            p.gif = gif;
            p.plays = loopCount < 0 ? 0 : loopCount == 0 ? gif->playCount() : loopCount;
            p.cache.resize(gif->frameCount());
            p.chargedStill = GifBudgetCharge::countedBy(*gif, weak_from_this());
            if (gif->frameCount() > 1 && !start(p))
                fx.lines.push_back("GIF of " + sizeText(*gif) + " shown still: no room for its canvas within " +
                                   std::to_string(limit) + " bytes of GIF memory");
        }
        admitWaiting();
        updateTick();
    }

    void setGifImage(const std::shared_ptr<ImageView>& view, std::shared_ptr<Image> image, int loopCount) {
        if (!view) return;
        Effects fx;
        {
            std::lock_guard<std::mutex> lk(m);
            setLocked(view, image, loopCount, fx);
        }
        view->setImage(std::move(image));
        apply(fx);
    }

    // Counts the canvas of a GIF still about to be decoded, before it is made. False, with the reason,
    // when it does not fit.
    bool reserveStill(std::size_t bytes, std::string& why) {
        std::lock_guard<std::mutex> lk(m);
        if (bytes > limit) {
            why = "its canvas of " + std::to_string(bytes) + " bytes is over the GIF memory limit of " +
                  std::to_string(limit) + " bytes";
            return false;
        }
        if (!makeRoom(bytes, nullptr)) {
            why = "no room for its canvas within " + std::to_string(limit) + " bytes of GIF memory";
            return false;
        }
        charged += bytes;
        peak = std::max(peak, held + charged.load());
        return true;
    }

    // A charged still given back (from any thread, perhaps with the lock held by this thread): a GIF
    // waiting for memory is woken from the main queue.
    void releaseStill(std::size_t bytes) {
        charged -= bytes;
        if (!wantsMemory.load()) return;
        std::weak_ptr<State> weak = weak_from_this();
        dispatch::Queue::main()->async([weak] {
            if (auto state = weak.lock()) state->wakeWaiting();
        });
    }

    // Whether the load of the view is still the one of that generation.
    bool loadWanted(const ViewKey& key, std::uint64_t generation) const {
        std::lock_guard<std::mutex> lk(m);
        auto it = loads.find(key);
        return it != loads.end() && it->second.generation == generation && !it->first.expired();
    }

    void finishLoad(const ViewKey& key, std::uint64_t generation, std::shared_ptr<Image> image, int loopCount) {
        Effects fx;
        std::shared_ptr<ImageView> view;
        {
            std::lock_guard<std::mutex> lk(m);
            auto it = loads.find(key);
            if (it == loads.end() || it->second.generation != generation) return;
            view = it->second.view.lock();
            cancelLoad(key, fx);
            if (image && view) setLocked(view, image, loopCount, fx);
        }
        if (image && view) view->setImage(std::move(image));
        apply(fx);
        // A superseded image goes here, off the lock: a decoded GIF's still leaves the count with it.
    }
};

GifBudgetCharge::~GifBudgetCharge() {
    if (auto s = state.lock()) s->releaseStill(bytes);
}

GifManager::GifManager(std::size_t memoryLimitBytes) : state_(std::make_shared<State>(memoryLimitBytes)) {}

GifManager::~GifManager() {
    std::lock_guard<std::mutex> lk(state_->m);
    if (state_->timer) state_->timer->invalidate();
    state_->timer.reset();
}

std::shared_ptr<GifManager> GifManager::shared() {
    static auto* manager = new std::shared_ptr<GifManager>(make());  // kept for the process
    return *manager;
}

std::shared_ptr<GifManager> GifManager::make(std::size_t memoryLimitBytes) {
    return std::shared_ptr<GifManager>(new GifManager(memoryLimitBytes));
}

std::size_t GifManager::workingSetBytes(const GifImage& image) { return 3 * canvasBytes(image) + backupBytesOf(image); }

std::size_t GifManager::memoryLimit() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->limit;
}

void GifManager::setMemoryLimit(std::size_t bytes) {
    std::lock_guard<std::mutex> lk(state_->m);
    State& s = *state_;
    s.limit = bytes;
    auto lastStartedFirst = [&s](bool animating) {
        std::vector<Player*> out;
        for (auto& [key, p] : s.players)
            if (animating ? p.animating : p.waiting) out.push_back(&p);
        std::sort(out.begin(), out.end(), [](Player* a, Player* b) { return a->order > b->order; });
        return out;
    };
    // Even without held frames the working sets do not fit: the GIFs started last wait; when not even
    // the stills of those waiting fit, the ones started last stop.
    for (Player* p : lastStartedFirst(true)) {
        if (s.makeRoom(0, nullptr)) break;
        s.pause(*p);
    }
    for (Player* p : lastStartedFirst(false)) {
        if (s.makeRoom(0, nullptr)) break;
        s.halt(*p);
    }
    s.admitWaiting();
    s.updateTick();
    s.startJobs();
}

void GifManager::setGifImage(const std::shared_ptr<ImageView>& view, std::shared_ptr<Image> image, int loopCount) {
    state_->setGifImage(view, std::move(image), loopCount);
}

void GifManager::setGifFromURL(const std::shared_ptr<ImageView>& view, const URL& url, int loopCount, bool showLoader) {
    std::weak_ptr<GifManager> weakManager = weak_from_this();
    setGifFromSource(
        view,
        [weakManager, url](std::function<bool()> wanted, std::function<void(std::shared_ptr<Image>)> done) {
            auto task = URLSession::shared()->dataTask(
                url, [weakManager, wanted = std::move(wanted), done = std::move(done)](
                         std::optional<std::string> data, std::shared_ptr<HTTPURLResponse> response,
                         std::optional<URLError> error) {
                    // Decoded here, off the main queue; only showing it runs there.
                    std::shared_ptr<Image> image;
                    auto manager = weakManager.lock();
                    if (manager && wanted() && !error && data && response && response->statusCode() >= 200 &&
                        response->statusCode() < 300) {
                        if (!GifImage::isGifData(*data)) {
                            image = imageFromData(*data);
                        } else if (auto screen = GifImage::screenSize(*data)) {
                            std::string why;
                            image = manager->decodeGif(std::move(*data), 1.0, &why);
                            if (!image && !why.empty())
                                console::print("GIF of " + std::to_string(screen->first) + " x " +
                                               std::to_string(screen->second) + " not shown: " + why);
                        }
                    }
                    done(std::move(image));
                });
            task->resume();
        },
        loopCount, showLoader);
}

void GifManager::setGifFromSource(const std::shared_ptr<ImageView>& view, LoadSource source, int loopCount,
                                  bool showLoader) {
    if (!view) return;
    Effects fx;
    std::shared_ptr<ActivityIndicator> loader;
    if (showLoader) {
        loader = std::make_shared<ActivityIndicator>(ActivityIndicator::Style::medium);
        Rect b = view->bounds();
        loader->setCenter({b.midX(), b.midY()});
    }
    ViewKey key = std::static_pointer_cast<const View>(view);
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        State& s = *state_;
        s.purgeExpired();
        s.cancelLoad(key, fx);
        if (auto it = s.players.find(key); it != s.players.end()) s.erase(it);
        generation = s.nextGeneration++;
        s.loads[key] = Load{view, generation, loader};
        s.admitWaiting();
        s.updateTick();
    }
    state_->apply(fx);
    if (loader) {
        view->addSubview(loader);
        loader->startAnimating();
    }
    if (!source) {
        state_->finishLoad(key, generation, nullptr, loopCount);
        return;
    }
    std::weak_ptr<State> weakState = state_;
    auto wanted = [weakState, key, generation] {
        auto s = weakState.lock();
        return s && s->loadWanted(key, generation);
    };
    // Whatever thread the image comes on, it is shown from the main queue.
    auto done = [weakState, key, generation, loopCount](std::shared_ptr<Image> image) {
        dispatch::Queue::main()->async([weakState, key, generation, loopCount, image = std::move(image)]() mutable {
            if (auto s = weakState.lock()) s->finishLoad(key, generation, std::move(image), loopCount);
        });
    };
    source(std::move(wanted), std::move(done));
}

std::shared_ptr<GifImage> GifManager::decodeGif(std::string bytes, double levelOfIntegrity, std::string* why) {
    auto screen = GifImage::screenSize(bytes);
    if (!screen || screen->first <= 0 || screen->second <= 0) {
        if (why) *why = "not a GIF";
        return nullptr;
    }
    const std::size_t still =
        static_cast<std::size_t>(screen->first) * static_cast<std::size_t>(screen->second) * kBytesPerPixel;
    std::string reason;
    if (!state_->reserveStill(still, reason)) {
        if (why) *why = std::move(reason);
        return nullptr;
    }
    // Counted from here: the charge gives the still back with the image, or at once when none is made.
    auto charge = std::make_shared<GifBudgetCharge>(state_, still);
    auto image = GifImage::fromData(std::move(bytes), levelOfIntegrity);
    if (!image) {
        if (why) *why = "not a decodable GIF";
        return nullptr;
    }
    GifBudgetCharge::attach(*image, std::move(charge));
    return image;
}

void GifManager::startAnimating(const ImageView& view) {
    Effects fx;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        State& s = *state_;
        s.purgeExpired();
        auto it = s.players.find(keyOf(view));
        if (it == s.players.end()) return;
        Player& p = it->second;
        if (p.animating || p.waiting || p.gif->frameCount() < 2) return;
        if (p.finished) {
            // Its runs start again from the first frame.
            p.finished = false;
            p.runsDone = 0;
            p.index = 0;
            fx.shows.emplace_back(p.view, p.gif);
        }
        if (!s.start(p))
            fx.lines.push_back("GIF of " + sizeText(*p.gif) + " shown still: no room for its canvas within " +
                               std::to_string(s.limit) + " bytes of GIF memory");
        s.updateTick();
    }
    state_->apply(fx);
}

void GifManager::stopAnimating(const ImageView& view) {
    std::lock_guard<std::mutex> lk(state_->m);
    State& s = *state_;
    auto it = s.players.find(keyOf(view));
    if (it == s.players.end()) return;
    s.halt(it->second);
    s.admitWaiting();
    s.updateTick();
    s.startJobs();
}

bool GifManager::isAnimating(const ImageView& view) const {
    std::lock_guard<std::mutex> lk(state_->m);
    auto it = state_->players.find(keyOf(view));
    return it != state_->players.end() && it->second.animating;
}

bool GifManager::isWaitingForMemory(const ImageView& view) const {
    std::lock_guard<std::mutex> lk(state_->m);
    auto it = state_->players.find(keyOf(view));
    return it != state_->players.end() && it->second.waiting;
}

std::optional<std::size_t> GifManager::currentFrameIndex(const ImageView& view) const {
    std::lock_guard<std::mutex> lk(state_->m);
    auto it = state_->players.find(keyOf(view));
    if (it == state_->players.end()) return std::nullopt;
    return it->second.index;
}

void GifManager::deleteImageView(const ImageView& view) {
    Effects fx;
    {
        std::lock_guard<std::mutex> lk(state_->m);
        State& s = *state_;
        ViewKey key = keyOf(view);
        s.cancelLoad(key, fx);
        if (auto it = s.players.find(key); it != s.players.end()) s.erase(it);
        s.admitWaiting();
        s.updateTick();
    }
    state_->apply(fx);
}

bool GifManager::containsImageView(const ImageView& view) const {
    std::lock_guard<std::mutex> lk(state_->m);
    ViewKey key = keyOf(view);
    return state_->players.count(key) || state_->loads.count(key);
}

std::size_t GifManager::heldBytes() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->held + state_->charged.load();
}

std::size_t GifManager::peakBytes() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->peak;
}

void GifManager::resetPeakBytesForTesting() {
    std::lock_guard<std::mutex> lk(state_->m);
    state_->peak = state_->held + state_->charged.load();
}

std::uint64_t GifManager::framesDecoded() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->decoded;
}

std::size_t GifManager::decodesInFlight() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->inFlight;
}

std::size_t GifManager::animatingCount() const {
    std::lock_guard<std::mutex> lk(state_->m);
    std::size_t n = 0;
    for (const auto& [key, p] : state_->players) n += p.animating;
    return n;
}

bool GifManager::isTicking() const {
    std::lock_guard<std::mutex> lk(state_->m);
    return state_->timer && state_->timer->isValid();
}

// ---- GifImageView -----------------------------------------------------------------------------

GifImageView::GifImageView(const Rect& frame, std::shared_ptr<GifManager> manager)
    : ImageView(frame), manager_(manager ? std::move(manager) : GifManager::shared()) {}

void GifImageView::setGifImage(std::shared_ptr<Image> image, int loopCount) {
    manager_->setGifImage(std::static_pointer_cast<ImageView>(shared_from_this()), std::move(image), loopCount);
}

void GifImageView::setGifFromURL(const URL& url, int loopCount, bool showLoader) {
    manager_->setGifFromURL(std::static_pointer_cast<ImageView>(shared_from_this()), url, loopCount, showLoader);
}

void GifImageView::startAnimating() { manager_->startAnimating(*this); }
void GifImageView::stopAnimating() { manager_->stopAnimating(*this); }
bool GifImageView::isAnimating() const { return manager_->isAnimating(*this); }
std::optional<std::size_t> GifImageView::currentFrameIndex() const { return manager_->currentFrameIndex(*this); }

}  // namespace norvia::platform::ui
