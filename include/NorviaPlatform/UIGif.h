// Animated GIFs: decoding with giflib into composited RGBA frames, an animated image whose still is its
// first frame, a shared manager that plays GIFs on image views within a memory budget, and an image view
// that plays one.
//
// Decoding rules (as browsers show GIFs):
// - every frame is drawn onto the logical screen (the canvas), which starts fully transparent; pixels of
//   the frame's transparent index leave the canvas as it is, and so do indices beyond the colour map;
// - disposal, applied when a frame's time is over: "none"/"do not dispose" keep the frame, "background"
//   clears its rectangle to transparent (the background colour index is ignored, as browsers do),
//   "previous" restores what its rectangle held before the frame was drawn;
// - interlaced frames are de-interlaced; the frame's local colour map wins over the global one;
// - a frame reaching outside the canvas is clipped; one wholly outside draws nothing but keeps its time;
// - delays are in centiseconds; 0 and 1 (which most encoders write for "as fast as possible") show for
//   0.1 s;
// - the loop count of the NETSCAPE2.0 (or ANIMEXTS1.0) application extension: 0 plays forever, n plays
//   n + 1 times (n repeats after the first run); without the extension the animation plays once.
//
// Hostile input fails cleanly: data that is not a GIF, a canvas of 0 or above MaxCanvasPixels pixels (a
// canvas that alone would take the whole default GIF memory budget), a frame above MaxCanvasPixels, no whole first
// frame or no colour map for it give nullptr. Data cut short keeps the frames that are whole; frames past MaxFrames,
// past a summed area of MaxTotalFramePixels or without a colour map end the animation there. A frame whose compressed
// pixels turn out corrupt while it plays shows the rows decoded before the defect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NorviaPlatform/Export.h"
#include "NorviaPlatform/UIControls.h"
#include "NorviaPlatform/UIImage.h"
#include "NorviaPlatform/URL.h"

namespace norvia::platform::ui {

enum class GifDisposal : int { keep = 0, background = 1, previous = 2 };

// A GIF's still counted in a manager's budget for as long as its image lives (GifManager::decodeGif).
struct GifBudgetCharge;

// One frame as the file describes it.
struct GifFrameInfo {
    int x = 0, y = 0, width = 0, height = 0;  // rectangle in canvas pixels (not yet clipped)
    double delay = 0.1;                       // seconds, after the 0/1 centisecond rule
    GifDisposal disposal = GifDisposal::keep;
    int transparentIndex = -1;  // -1: none
    bool interlaced = false;
};

// An animated image. As an Image it is the still: the first frame composited on the canvas, at scale 1.
// It keeps the GIF's bytes, from which players decode the other frames when they need them.
class NORVIA_PLATFORM_API GifImage : public Image {
public:
    // GifManager::DefaultMemoryLimit in pixels.
    static constexpr std::int64_t MaxCanvasPixels = 12LL * 1024 * 1024;
    static constexpr std::size_t MaxFrames = 4096;
    static constexpr std::int64_t MaxTotalFramePixels = 1LL << 30;
    static constexpr double DefaultDelay = 0.1;

    // Starts with a GIF signature ("GIF87a" or "GIF89a").
    static bool isGifData(const std::string& bytes);
    // The logical screen's width and height as the header gives them, read without decoding anything
    // else (so a canvas can be counted before it is made); nullopt when the data is not a GIF.
    static std::optional<std::pair<int, int>> screenSize(const std::string& bytes);
    // nullptr for anything that is not a decodable GIF (see the rules above).
    //
    // levelOfIntegrity (clamped to 0..1; 1 keeps every frame) is the share of frames shown: below 1 the
    // frames dropped are spread evenly over the animation, the first frame is always kept and each dropped
    // frame's time goes to the shown frame before it, so the animation lasts as long as before. Dropped frames
    // are still composited (later frames build on them); what is saved is the memory and the frame changes.
    static std::shared_ptr<GifImage> fromData(std::string bytes, double levelOfIntegrity = 1.0);

    // Shown frames (after levelOfIntegrity); at least 1.
    std::size_t frameCount() const { return fileFrameOf_.size(); }
    double frameDelay(std::size_t index) const;
    // One run through all frames, in seconds.
    double duration() const;
    // How often the file asks the animation to run: 0 forever, else the number of runs (1 without a loop
    // extension).
    int playCount() const { return playCount_; }

    // Every frame of the file, and which one each shown frame is.
    const std::vector<GifFrameInfo>& fileFrames() const { return fileFrames_; }
    std::size_t fileFrameOf(std::size_t index) const { return fileFrameOf_.at(index); }
    const std::string& data() const { return data_; }

    // Decodes the shown frames in order, handing each to sink as a new image of the full canvas (keep only
    // what you need); stops when sink returns false. Returns how many frames were handed over.
    std::size_t decodeFrames(const std::function<bool(std::size_t index, std::shared_ptr<Image> frame)>& sink) const;

private:
    struct Made {
        explicit Made() = default;
    };

public:
    // Made by fromData only (the token is private).
    GifImage(Made, int width, int height, std::string firstFrame, std::string data, std::vector<GifFrameInfo> frames,
             std::vector<std::size_t> fileFrameOf, std::vector<double> delays, int playCount);

private:
    friend struct GifBudgetCharge;

    std::string data_;
    std::vector<GifFrameInfo> fileFrames_;
    std::vector<std::size_t> fileFrameOf_;
    std::vector<double> delays_;
    int playCount_;
    std::shared_ptr<GifBudgetCharge> charge_;  // set by the manager that decoded it, if one did
};

// The data-to-image operation: GIF data gives a GifImage (see fromData), PNG or JPEG data a still image,
// anything else nullptr.
NORVIA_PLATFORM_API std::shared_ptr<Image> imageFromData(const std::string& bytes, double levelOfIntegrity = 1.0);

// Plays GIFs on image views. Frames change on a display tick, a repeating timer on the main queue at 60 Hz
// on the dispatch clock, which runs only while some view animates. Each frame is shown for its delay; a
// late tick shows the next frame (never skips one) and the timing starts again from there.
//
// Memory: every canvas the manager keeps or makes is counted, and so is the still of every GIF it
// decoded (decodeGif, and the loads from a URL) for as long as that image lives, shown or not. An
// animating GIF needs its working set: its still (the first frame), the frame on screen, the one
// composited next, and for frames that restore the previous picture the part they cover
// (GifManager::workingSetBytes). The rest of the limit holds decoded frames so that later runs need no
// decoding; frames beyond it are decoded again from the GIF's bytes each time they come round. A GIF
// whose working set does not fit (after the other GIFs have given up their held frames) shows its first
// frame and waits, its still counted, until memory is freed (a frame advance, a stop, a view released,
// a decoded GIF let go of). One whose still does not fit either is shown as a still image and not
// played; a GIF whose logical screen does not fit is not decoded at all (decodeGif and a load fail, with
// the reason). Stopping returns the GIF's memory: the view keeps showing its frame, which is then the
// view's own like any still image; only the still of a GIF the manager decoded stays counted until that
// image is let go of.
//
// heldBytes() never exceeds the memory limit, with one exception: setMemoryLimit lowering the limit
// below what cannot be given back at once, namely the stills of decoded GIFs that are still alive and
// the frames being composited ahead on the background queue. Those stay counted until the image is
// let go of or the frame is done, so heldBytes() may read above the new limit by at most their bytes;
// meanwhile nothing that needs memory starts (no GIF animates, no frame is composited ahead, decodeGif
// finds no room), so heldBytes() only falls until it is within the limit. Counted bytes are given back
// once the manager and the views have let go of them; a large canvas let go of on the main queue is
// freed a moment later on a thread of its own, so the process may hold it briefly after it has left
// the count.
//
// Decoding: the next frame of each animating GIF is composited ahead on a background queue while the
// current one shows, so the tick on the main queue only swaps pictures. A frame not ready when due is
// shown by the first tick after it is.
//
// Use from the main queue; the counters may be read from any thread.
class NORVIA_PLATFORM_API GifManager : public std::enable_shared_from_this<GifManager> {
public:
    // Enough for a full-screen GIF on the largest phone screens (1290 x 2796) to animate: its still and
    // two more canvases.
    static constexpr std::size_t DefaultMemoryLimit = 48u * 1024 * 1024;
    static_assert(GifImage::MaxCanvasPixels * 4 == DefaultMemoryLimit);
    static constexpr double TickInterval = 1.0 / 60;
    // Loop counts: forever, as the file says, or n > 0 runs.
    static constexpr int LoopForever = -1;
    static constexpr int LoopAsFile = 0;

    // The process's manager (DefaultMemoryLimit), made on first use and kept for the process.
    static std::shared_ptr<GifManager> shared();
    static std::shared_ptr<GifManager> make(std::size_t memoryLimitBytes = DefaultMemoryLimit);
    ~GifManager();

    std::size_t memoryLimit() const;
    // A lower limit first gives up held frames, then sets the GIFs started last waiting.
    void setMemoryLimit(std::size_t bytes);

    // Shows the image on the view. A GifImage of more than one frame then animates from its first frame,
    // running loopCount times (LoopForever, LoopAsFile or n); any other image is simply shown. Replaces what
    // the manager did with the view before, including a load from a URL. nullptr clears the view.
    void setGifImage(const std::shared_ptr<ImageView>& view, std::shared_ptr<Image> image, int loopCount = LoopForever);
    // Fetches the URL (http or https, through the shared URL session) and shows what it holds as
    // setGifImage does; with showLoader an activity indicator animates in the middle of the view until the
    // reply is in. GIF data is decoded as decodeGif does (a GIF that finds no room is not decoded, and a
    // console line says why), other image data as Image::fromData. When the fetch fails or the bytes are
    // no image the loader goes away and the view keeps what it showed. A later setGifImage,
    // setGifFromURL, setGifFromSource or deleteImageView supersedes the load.
    void setGifFromURL(const std::shared_ptr<ImageView>& view, const URL& url, int loopCount = LoopForever,
                       bool showLoader = true);

    // Where the image of a load comes from. The source is started at once, on the calling thread, and
    // calls done exactly once, from any thread, with the image or with nullptr (the load failed). wanted()
    // says, from any thread, whether the load still matters (false once it is superseded or its view is
    // gone), so the source can spare itself fetching or decoding for nothing.
    using LoadSource =
        std::function<void(std::function<bool()> wanted, std::function<void(std::shared_ptr<Image>)> done)>;
    // Shows what the source hands over as setGifImage does, with the loader meanwhile and the same
    // superseding, failure and memory rules as setGifFromURL (whose source is the URL's fetch).
    void setGifFromSource(const std::shared_ptr<ImageView>& view, LoadSource source, int loopCount = LoopForever,
                          bool showLoader = true);

    // Decodes GIF data (as GifImage::fromData) with its still counted in this manager's budget from
    // before its canvas is made until the image is let go of, wherever it is shown; played by this
    // manager, it is not counted twice. nullptr when the data is no decodable GIF, or when its canvas does
    // not fit within the limit beside what is counted already (held frames of other GIFs are given up
    // for it first): then nothing was decoded, and why (when given) says which. Any thread.
    std::shared_ptr<GifImage> decodeGif(std::string bytes, double levelOfIntegrity = 1.0, std::string* why = nullptr);

    // Resumes from the frame shown (a GIF that ran its loops starts its runs again); stops and frees memory.
    void startAnimating(const ImageView& view);
    void stopAnimating(const ImageView& view);
    bool isAnimating(const ImageView& view) const;
    // Wants to animate but waits for memory.
    bool isWaitingForMemory(const ImageView& view) const;
    // The shown frame of the view's GIF; nullopt when the manager shows no GIF on it.
    std::optional<std::size_t> currentFrameIndex(const ImageView& view) const;
    // Stops the view's GIF and forgets the view (also a pending load).
    void deleteImageView(const ImageView& view);
    bool containsImageView(const ImageView& view) const;

    // Bytes of canvases counted now (stills of decoded GIFs and of playing ones, held frames, frames on
    // screen or being composited), and the most at any moment since creation or the last reset.
    std::size_t heldBytes() const;
    std::size_t peakBytes() const;
#ifdef NORVIA_TEST_DRIVERS
    // Starts the peak over from the bytes held now. For tests and benchmarks.
    void resetPeakBytesForTesting();
#endif  // NORVIA_TEST_DRIVERS
    // Frames composited for playing so far (decoding from the GIF's bytes; held frames shown again do not
    // count).
    std::uint64_t framesDecoded() const;
    // Frames being composited ahead on the background queue now.
    std::size_t decodesInFlight() const;
    std::size_t animatingCount() const;
    // The display tick is scheduled.
    bool isTicking() const;

    // What an animating GIF needs besides held frames: its still, two canvases and the largest backup.
    static std::size_t workingSetBytes(const GifImage& image);

    struct NORVIA_PLATFORM_LOCAL State;

private:
    explicit GifManager(std::size_t memoryLimitBytes);

    std::shared_ptr<State> state_;
};

// An image view that plays GIFs through a manager (the shared one unless another is given).
class NORVIA_PLATFORM_API GifImageView : public ImageView {
public:
    // A view that goes away while it animates is dropped by the manager at its next tick.
    explicit GifImageView(const Rect& frame = Rect(), std::shared_ptr<GifManager> manager = nullptr);

    const std::shared_ptr<GifManager>& manager() const { return manager_; }

    // The view must be held by a shared_ptr when these are called.
    void setGifImage(std::shared_ptr<Image> image, int loopCount = GifManager::LoopForever);
    void setGifFromURL(const URL& url, int loopCount = GifManager::LoopForever, bool showLoader = true);
    void startAnimating();
    void stopAnimating();
    bool isAnimating() const;
    std::optional<std::size_t> currentFrameIndex() const;

private:
    std::shared_ptr<GifManager> manager_;
};

}  // namespace norvia::platform::ui
