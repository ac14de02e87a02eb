/*
 * Tests a text-rendering bridge object by driving it through a message handler, the same way
 * script calls reach it. Each test builds the object over a temporary bundle and render directory.
 * It sends a JSON call named "text.<function>" with "s" and "f" as the success and failure
 * callback ids, pumps the main queue until a reply script appears, and parses the id and the JSON
 * value out of that script. The tests cover rendered files and their properties, preview scaling,
 * refusal codes, font listing, font registration with fontconfig, and the file property helpers.
 * makeObject must run before call, because call uses the handler and sink it creates.
 */
#include "base/FileProperties.h"
#include "base/FileRead.h"
#include "base/Text.h"
#include "core/bridge/MessageHandler.h"
#include "core/common/LocalURL.h"
#include "core/text/Fonts.h"
#include "core/text/TextWebObject.h"
#include "support/RecordingSink.h"
#include "support/TestSupport.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <fstream>

namespace pp {
namespace {

using test::RecordingSink;

// Every reply script begins with this text, followed directly by the one-character callback id;
// call() recognises answers only by this prefix.
constexpr const char* kReplyPrefix = "__bridge.callBackWithID(\"";

// callback holds the id the handler answered with; value stays null when the script has no ", " to
// split at.
struct Answer {
    std::string callback;  // "s" or "f"
    nlohmann::json value;
};

class TextWebObjectTest : public ::testing::Test {
protected:
    // The port is fixed so every URL built from localServerBase() in a test matches what the
    // object produced. Both folders must exist before makeObject: the font tests copy files into
    // the fonts folder first, and removing the render directory is what makes a render fail with
    // io (110).
    void SetUp() override {
        setLocalServerPort(48123);
        std::filesystem::create_directories(bundleDirectory.path() / TextWebObject::kFontsFolder);
        std::filesystem::create_directories(renderDirectory());
    }

    std::filesystem::path renderDirectory() const { return temporary.path() / "render"; }

    // The lambda's return value is the display scale handed to the object; the preview test passes
    // 2 and expects pixel sizes doubled.
    void makeObject(double scale = 1) {
        bundle = std::make_shared<Bundle>(bundleDirectory.path());
        queue = std::make_shared<SerialQueue>("text-test");
        object = std::make_shared<TextWebObject>(std::make_shared<VQTextRenderer>(renderDirectory()), queue, bundle,
                                                 [scale] { return scale; });
        handler = MessageHandler::create({object}).value();
        // The sink records every script the handler would run, and call() reads the replies from
        // it.
        sink = std::make_shared<RecordingSink>();
        handler->setScriptSink(sink);
    }

    // Calls one function and waits for its answer.
    Answer call(const std::string& function, const std::optional<nlohmann::json>& argument) {
        // Clearing first keeps a reply left over from an earlier call from being taken as this
        // call's answer.
        sink->scripts.clear();
        nlohmann::json body{{"name", "text." + function}, {"success", "s"}, {"failure", "f"}};
        // The argument travels as a JSON string under "parameters", not as a nested object; with
        // no argument the key is omitted, which the "no argument" case expects to be refused.
        if (argument) body["parameters"] = argument->dump();
        handler->didReceive(body, body.dump());
        // The reply arrives asynchronously, so the main queue is pumped until a script with the
        // reply prefix shows up or 60 seconds pass.
        auto answered = [&] {
            for (const auto& script : sink->scripts) {
                if (script.starts_with(kReplyPrefix)) return true;
            }
            return false;
        };
        mainqueue::runUntil(answered, std::chrono::seconds(60));
        for (const auto& script : sink->scripts) {
            if (!script.starts_with(kReplyPrefix)) continue;
            Answer answer;
            // The id is the single character right after the prefix, so it is "s" or "f" as set in
            // the request body.
            answer.callback = script.substr(std::strlen(kReplyPrefix), 1);
            // The value is everything between the first ", " and the last character; for example,
            // a script ending in f", 12) parses to the number 12.
            const size_t comma = script.find(", ");
            if (comma != std::string::npos) {
                answer.value = nlohmann::json::parse(script.substr(comma + 2, script.size() - comma - 3));
            }
            return answer;
        }
        // Reached when no reply came within the wait, or none carried the prefix.
        ADD_FAILURE() << "no answer to " << function;
        return {};
    }

    // Width and height are in millimetres and dpi sets pixels per inch; the default HTML is a
    // short word at a 4 mm font size.
    static nlohmann::json renderArgument(double width, double height, double dpi, bool forceCenter = false,
                                         const std::string& html = "<span style='font-size:4mm'>Hello</span>") {
        return nlohmann::json{
            {"html", html}, {"width", width}, {"height", height}, {"dpi", dpi}, {"forceCenter", forceCenter}};
    }

    test::TemporaryDirectory temporary;
    test::TemporaryDirectory bundleDirectory;
    std::shared_ptr<Bundle> bundle;
    std::shared_ptr<SerialQueue> queue;
    std::shared_ptr<TextWebObject> object;
    std::shared_ptr<MessageHandler> handler;
    std::shared_ptr<RecordingSink> sink;
};

// Strips localServerBase() + "/_file" from a local URL and percent-decodes the rest with GLib,
// giving a file system path; if GLib cannot unescape the text the result is an empty path.
std::filesystem::path pathOfLocalURL(const std::string& url) {
    const std::string prefix = localServerBase() + "/_file";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    char* unescaped = g_uri_unescape_string(url.substr(prefix.size()).c_str(), nullptr);
    std::filesystem::path path = unescaped ? unescaped : "";
    g_free(unescaped);
    return path;
}

TEST_F(TextWebObjectTest, RenderAnswersWithTheFileAndItsProperties) {
    makeObject();
    const Answer answer = call("renderHTML", renderArgument(50, 20, 300));
    ASSERT_EQ(answer.callback, "s") << answer.value;
    const auto& value = answer.value;
    // The answered URL must point into the render directory and equal the LocalURL built from that
    // path.
    const std::filesystem::path file = pathOfLocalURL(value.at("url"));
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(file.parent_path(), renderDirectory());
    EXPECT_EQ(value.at("url"), LocalURL{file}.text());
    EXPECT_EQ(value.at("isClipped"), false);
    // 50 mm at 300 dpi is 50 / 25.4 × 300 ≈ 590.55 px, expected as 591; 20 mm gives ≈ 236.22,
    // expected as 236, so sizes round to the nearest pixel.
    EXPECT_EQ(value.at("width"), 591.0);
    EXPECT_EQ(value.at("height"), 236.0);
    EXPECT_EQ(value.at("sizeInBytes"), static_cast<int64_t>(std::filesystem::file_size(file)));
    // The checksum is the MD5 of the file's bytes in base64; 16 digest bytes encode as 24
    // characters with padding.
    EXPECT_EQ(value.at("checksum"), md5Base64(*readFile(file)));
    EXPECT_EQ(value.at("checksum").get<std::string>().size(), 24u);

    // The same request again answers with the same file.
    const Answer again = call("renderHTML", renderArgument(50, 20, 300));
    // Identical arguments must produce the identical URL.
    EXPECT_EQ(again.value.at("url"), value.at("url"));

    // Overflowing text says so.
    const Answer clipped =
        call("renderHTML", renderArgument(10, 2, 300, false, "<span style='font-size:8mm'>Big</span>"));
    ASSERT_EQ(clipped.callback, "s");
    EXPECT_EQ(clipped.value.at("isClipped"), true);
}

TEST_F(TextWebObjectTest, PreviewUsesTheDisplayScale) {
    makeObject(2);
    const nlohmann::json argument{
        {"html", "<b>Preview</b>"}, {"width", 50}, {"height", 20}, {"targetWidth", 200}, {"forceCenter", true}};
    const Answer answer = call("renderPreviewHTML", argument);
    ASSERT_EQ(answer.callback, "s") << answer.value;
    // 200 / 50 x 25.4 x 2 = 203.2 dpi.
    EXPECT_EQ(answer.value.at("width"), 400.0);
    EXPECT_EQ(answer.value.at("height"), 160.0);
}

TEST_F(TextWebObjectTest, InvalidRequestsAreRefused) {
    makeObject();
    struct Case {
        const char* label;
        std::optional<nlohmann::json> argument;
        // Every argument error answers through the failure callback with 12; only the io case
        // further down answers 110.
        int error;
    };
    const std::vector<Case> cases = {
        {"zero width", renderArgument(0, 20, 300), 12},
        {"negative height", renderArgument(50, -1, 300), 12},
        {"dpi 0", renderArgument(50, 20, 0), 12},
        {"negative dpi", renderArgument(50, 20, -72), 12},
        {"too many pixels", renderArgument(2000, 2000, 600), 12},
        {"missing key", nlohmann::json{{"html", "x"}, {"width", 5}, {"height", 5}, {"dpi", 72}}, 12},
        {"wrong type", nlohmann::json{{"html", 5}, {"width", 5}, {"height", 5}, {"dpi", 72}, {"forceCenter", false}},
         12},
        {"no argument", std::nullopt, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Answer answer = call("renderHTML", c.argument);
        EXPECT_EQ(answer.callback, "f");
        EXPECT_EQ(answer.value, c.error);
    }
    // A preview whose targetWidth is 0 is refused with the same code 12.
    const Answer preview =
        call("renderPreviewHTML",
             nlohmann::json{{"html", "x"}, {"width", 50}, {"height", 20}, {"targetWidth", 0}, {"forceCenter", false}});
    EXPECT_EQ(preview.value, 12);

    // A width of 0.1 mm is a box.
    EXPECT_EQ(call("renderHTML", renderArgument(0.1, 20, 300)).callback, "s");

    // No file could be written: io.
    std::filesystem::remove_all(renderDirectory());
    const Answer failed = call("renderHTML", renderArgument(30, 20, 100));
    EXPECT_EQ(failed.callback, "f");
    EXPECT_EQ(failed.value, 110);
}

TEST_F(TextWebObjectTest, FontsListBundleFacesFirstAndShadowInstalledFamilies) {
    // Installed DejaVu Sans faces copied into the bundle: the bundle's copies stand in for the family.
    const std::filesystem::path fonts = bundleDirectory.path() / TextWebObject::kFontsFolder;
    // These copies need the system's DejaVu font files at these paths; copy_file throws if they
    // are absent. The regular face is stored under a name containing spaces to exercise URL
    // escaping.
    std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", fonts / "DejaVuSans-Bold.ttf");
    std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", fonts / "Deja Vu Sans.ttf");
    // A non-font file sits in the folder alongside the fonts; the listing must still succeed with
    // well-formed entries.
    std::ofstream(fonts / "readme.txt") << "not a font";
    makeObject();

    const Answer answer = call("getFonts", std::nullopt);
    ASSERT_EQ(answer.callback, "s");
    const auto& list = answer.value;
    ASSERT_TRUE(list.is_array());

    std::vector<nlohmann::json> dejaVuSans;
    std::vector<nlohmann::json> liberationSans;
    for (const auto& entry : list) {
        // Each entry has exactly five keys: bold, displayNames, italic, name and path.
        EXPECT_EQ(entry.size(), 5u);
        if (entry.at("name") == "DejaVu Sans") dejaVuSans.push_back(entry);
        if (entry.at("name") == "Liberation Sans") liberationSans.push_back(entry);
    }
    // Bundle fonts are served under "/_data/fonts/" with percent-encoded file names, so "Deja Vu
    // Sans.ttf" becomes "Deja%20Vu%20Sans.ttf".
    const std::string base = localServerBase() + "/_data/fonts/";
    const std::vector<nlohmann::json> expectedDejaVu = {
        {{"bold", false},
         {"displayNames", {{"c", "DejaVu Sans"}}},
         {"italic", false},
         {"name", "DejaVu Sans"},
         {"path", base + "Deja%20Vu%20Sans.ttf"}},
        {{"bold", true},
         {"displayNames", {{"c", "DejaVu Sans"}}},
         {"italic", false},
         {"name", "DejaVu Sans"},
         {"path", base + "DejaVuSans-Bold.ttf"}},
    };
    // Only the two bundle faces may appear for DejaVu Sans, regular before bold; no installed
    // DejaVu Sans face is listed beside them.
    EXPECT_EQ(dejaVuSans, expectedDejaVu);

    // An installed family: regular, italic, bold, bold italic, in that order, without a path.
    ASSERT_EQ(liberationSans.size(), 4u);
    const std::vector<std::pair<bool, bool>> traits = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (size_t i = 0; i < traits.size(); ++i) {
        EXPECT_EQ(liberationSans[i].at("bold"), traits[i].first) << i;
        EXPECT_EQ(liberationSans[i].at("italic"), traits[i].second) << i;
        // Installed faces carry an empty path, unlike bundle faces.
        EXPECT_EQ(liberationSans[i].at("path"), "");
    }

    // The whole list is sorted by name, then regular before bold, then upright before italic.
    for (size_t i = 1; i < list.size(); ++i) {
        // Tuples compare element by element: name first, then bold with false before true, then
        // italic the same way.
        const auto key = [](const nlohmann::json& e) {
            return std::make_tuple(e.at("name").get<std::string>(), e.at("bold").get<bool>(),
                                   e.at("italic").get<bool>());
        };
        // EXPECT_LE allows equal neighbours, so only a descending pair fails.
        EXPECT_LE(key(list[i - 1]), key(list[i])) << i;
    }
}

TEST_F(TextWebObjectTest, BundleFontsAreRegisteredForThisProcess) {
    const std::filesystem::path folder = bundleDirectory.path() / TextWebObject::kFontsFolder;
    const std::filesystem::path copy = folder / "Registered.ttf";
    std::filesystem::copy_file("/usr/share/fonts/truetype/liberation/LiberationSerif-Italic.ttf", copy);
    // The generation counter is read before makeObject; building the object with a font in the
    // bundle folder must raise it.
    const uint64_t generation = fonts::configurationGeneration();
    makeObject();
    EXPECT_GT(fonts::configurationGeneration(), generation);

    // fontconfig's application set now holds the file, so layouts find its face.
    bool listed = false;
    // FcSetApplication is fontconfig's set of fonts added by the running program, as opposed to
    // those found by the system configuration; it may be null, which the loop guards.
    FcFontSet* application = FcConfigGetFonts(FcConfigGetCurrent(), FcSetApplication);
    for (int i = 0; application && i < application->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(application->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
            copy == reinterpret_cast<const char*>(file))
            listed = true;
    }
    EXPECT_TRUE(listed);
    // Registering again adds nothing.
    EXPECT_TRUE(fonts::registerApplicationFonts(folder).empty());
}

TEST(FilePropertiesTest, ReadsChecksumSizeAndHeaders) {
    test::TemporaryDirectory directory;
    const auto png = directory.path() / "a.png";
    // A PNG header of 3 x 2 pixels is enough: the size is read without decoding.
    const std::string pngBytes = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x03\0\0\0\x02\x08\x06\0\0\0", 29);
    std::ofstream(png, std::ios::binary) << pngBytes;
    const auto jpeg = directory.path() / "b.jpg";
    // SOI, an APP0 segment, then SOF0 with height 480 and width 640.
    const std::string jpegBytes = std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20) +
                                  std::string("\xFF\xC0\0\x11\x08\x01\xE0\x02\x80\x03", 10);
    std::ofstream(jpeg, std::ios::binary) << jpegBytes;
    const auto text = directory.path() / "c.txt";
    std::ofstream(text) << "hello";

    const auto pngSize = imagePixelSize(png);
    ASSERT_TRUE(pngSize);
    EXPECT_EQ(pngSize->width, 3);
    EXPECT_EQ(pngSize->height, 2);
    const auto jpegSize = imagePixelSize(jpeg);
    ASSERT_TRUE(jpegSize);
    EXPECT_EQ(jpegSize->width, 640);
    EXPECT_EQ(jpegSize->height, 480);
    // A text file has no recognisable image header, so no size is returned.
    EXPECT_FALSE(imagePixelSize(text));

    EXPECT_EQ(fileChecksum(text), md5Base64("hello"));
    // The literal pins the exact checksum text so a change of hash or encoding is noticed, not
    // only agreement with md5Base64.
    EXPECT_EQ(fileChecksum(text), "XUFAKrxLKna5cZ2REBfFkg==");
    EXPECT_EQ(fileSizeInBytes(text), 5u);

    // A missing file yields an empty checksum and zero size and width rather than an error.
    const FileProperties missing = filePropertiesOf(directory.path() / "none");
    EXPECT_EQ(missing.checksum, "");
    EXPECT_EQ(missing.sizeInBytes, 0);
    EXPECT_EQ(missing.width, 0);
}

}  // namespace
}  // namespace pp
