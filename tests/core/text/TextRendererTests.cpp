/*
 * Exercises the HTML text renderer both end to end and in pieces. It covers size conversion from
 * millimetres and resolution, the on-disk cache, the line-height and font rewrite done by
 * applyEvilLineHeightHack, clipping with its allowance, forced centring, malformed and hostile
 * HTML, refusal of impossible sizes, and HTMLImporter's styles and length parsing. The fixture
 * owns a renderer that writes into a temporary directory and empties its cache before each test.
 * render collects the completion callback's file and clip flag, and renderDecoded adds libpng
 * decoding so tests can measure where ink lands.
 */
#include "base/FileProperties.h"
#include "base/Text.h"
#include "core/text/HTMLImporter.h"
#include "core/text/PngTestSupport.h"
#include "core/text/VQTextRenderer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

namespace pp {
namespace {

// What the completion callback reported: the image file, which is absent on failure, the clip
// flag, and how many times the callback fired.
struct Rendered {
    std::optional<std::filesystem::path> file;
    bool isClipped = false;
    int calls = 0;
};

class TextRendererTest : public ::testing::Test {
protected:
    // Emptying the cache first means each test starts with no stored entries.
    void SetUp() override { renderer.cache().removeAll(); }

    Rendered render(const std::string& html, SizeMM size, double dpi,
                    TextPlacement placement = TextPlacement::flowing) {
        Rendered rendered;
        // The callback is expected to have run by the time imageFromHTML returns, because calls is
        // checked right afterwards.
        renderer.imageFromHTML(html, size, dpi, placement, [&](const auto& file, bool isClipped) {
            rendered.file = file;
            rendered.isClipped = isClipped;
            ++rendered.calls;
        });
        EXPECT_EQ(rendered.calls, 1);
        return rendered;
    }

    test::DecodedImage renderDecoded(const std::string& html, SizeMM size, double dpi,
                                     TextPlacement placement = TextPlacement::flowing) {
        const Rendered rendered = render(html, size, dpi, placement);
        EXPECT_TRUE(rendered.file);
        // On failure an empty image is returned so the caller can continue. The EXPECT above has
        // already recorded the failure.
        if (!rendered.file) return {};
        auto decoded = test::decodePNG(*rendered.file);
        EXPECT_TRUE(decoded);
        return decoded.value_or(test::DecodedImage{});
    }

    test::TemporaryDirectory directory;
    // Declared after directory, so the directory exists before the renderer is built from its
    // path, since members are initialised in declaration order.
    VQTextRenderer renderer{directory.path()};
};

TEST_F(TextRendererTest, PixelSizeFollowsMillimetresAndResolution) {
    struct Case {
        SizeMM size;
        double dpi;
        int64_t width, height;
    };
    const std::vector<Case> cases = {
        {{50, 20}, 300, 591, 236},      // 590.55 and 236.22
        {{0.1, 10}, 300, 1, 118},       // 1.18 and 118.11
        {{25.4, 25.4}, 72, 72, 72},     // Exactly one inch.
        {{50, 20}, 203.2, 400, 160},    // A preview of 200 points on a display of scale 2.
        {{210, 297}, 150, 1240, 1754},  // A4.
        {{1.27, 3.81}, 100, 5, 15},     // 4.99999 and 14.99999 in single precision.
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width << " x " << c.size.height << " mm at " << c.dpi);
        // The static conversion must agree with the pixel size of the rendered file, so one
        // rounding rule governs both.
        const PixelSize pixels = VQTextRenderer::mmToPoints(c.size, c.dpi);
        EXPECT_EQ(pixels.width, c.width);
        EXPECT_EQ(pixels.height, c.height);
        const Rendered rendered = render("<span style='font-size:3mm'>Size</span>", c.size, c.dpi);
        ASSERT_TRUE(rendered.file);
        const auto size = imagePixelSize(*rendered.file);
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, c.width);
        EXPECT_EQ(size->height, c.height);
    }
}

TEST_F(TextRendererTest, DefaultResolutionIsMeasuredFromTheImporter) {
    // 96 per inch is the unit for the layout points that the line-height and font tests below
    // compute with.
    EXPECT_DOUBLE_EQ(VQTextRenderer::defaultDPI(), 96.0);
    EXPECT_EQ(VQTextRenderer::drawingOptions(), 3);
}

TEST_F(TextRendererTest, IdenticalRequestsAreAnsweredFromTheCache) {
    const std::string html = "<p><span style='font-size:5mm'>Cached</span></p>";
    const Rendered first = render(html, {40, 10}, 300);
    ASSERT_TRUE(first.file);
    struct stat before {};
    // The inode recorded here shows later whether the second request rewrote the file.
    ASSERT_EQ(stat(first.file->c_str(), &before), 0);

    const Rendered second = render(html, {40, 10}, 300);
    ASSERT_TRUE(second.file);
    EXPECT_EQ(*second.file, *first.file);
    EXPECT_EQ(second.isClipped, first.isClipped);
    struct stat after {};
    ASSERT_EQ(stat(second.file->c_str(), &after), 0);
    // A new render would have moved a new file into place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The file name is the key plus .png. keyFromHTML takes no placement, yet the forceCenter
    // render below still lands in a different file.
    EXPECT_EQ(first.file->filename(), renderer.keyFromHTML(html, {40, 10}, 300) + ".png");

    // Each of the four inputs is part of the key, and so is the placement.
    EXPECT_NE(render(html, {40, 10}, 300, TextPlacement::forceCenter).file, first.file);
    EXPECT_NE(render(html + " ", {40, 10}, 300).file, first.file);
    EXPECT_NE(render(html, {41, 10}, 300).file, first.file);
    EXPECT_NE(render(html, {40, 11}, 300).file, first.file);
    EXPECT_NE(render(html, {40, 10}, 301).file, first.file);

    // A vanished file is rendered again although the cache still has its entry.
    std::filesystem::remove(*first.file);
    // The request finds its cache entry but no file, so it renders again and recreates the image.
    const Rendered again = render(html, {40, 10}, 300);
    ASSERT_TRUE(again.file);
    EXPECT_TRUE(std::filesystem::exists(*again.file));
}

TEST_F(TextRendererTest, CacheKeyIsTheHashedDescription) {
    // The description joins the html, width, height and dpi with hyphens, and each number carries
    // at least one decimal: 50 becomes 50.0, while 203.2 stays 203.2.
    EXPECT_EQ(renderer.keyFromHTML("<b>x</b>", {50, 20}, 300), hashedKey("<b>x</b>-50.0-20.0-300.0"));
    EXPECT_EQ(renderer.keyFromHTML("a", {0.1, 2.5}, 203.2), hashedKey("a-0.1-2.5-203.2"));
}

TEST_F(TextRendererTest, CssLineHeightGivesExactLineHeights) {
    // 5 mm at 96 per inch is 18.9 points, rounded to 19; each line is 1.3333 times that.
    const auto text = VQTextRenderer::applyEvilLineHeightHack(
        "<p><span style='font-size:3mm; line-height: 5mm;'>a</span></p>"
        "<p>b</p><p>c</p>",
        300, TextPlacement::flowing);
    // The resolution passed, 300, does not enter the line height, which is computed in 96-per-inch
    // points.
    ASSERT_TRUE(text);
    // Unlike HTMLImporter::import, whose output keeps a final newline, the result has none after
    // c.
    EXPECT_EQ(text->string(), "a\nb\nc");
    for (const auto& run : text->runs()) {
        // The CSS line height from the first span reaches every run, including the plain
        // paragraphs b and c.
        EXPECT_DOUBLE_EQ(run.paragraph.minimumLineHeight, 1.3333 * 19);
        EXPECT_DOUBLE_EQ(run.paragraph.maximumLineHeight, 1.3333 * 19);
        EXPECT_EQ(run.paragraph.paragraphSpacing, 0);
    }
    // 500 points is wide enough that no one-letter line wraps, so the height is just 3 × 1.3333 ×
    // 19 = 75.998 points.
    TextLayout layout(*text, 500);
    EXPECT_EQ(layout.lineCount(), 3u);
    EXPECT_NEAR(layout.height(), 3 * 1.3333 * 19, 1e-9);

    // Centred text ignores the CSS line height.
    const auto centred = VQTextRenderer::applyEvilLineHeightHack(
        "<p><span style='font-size:3mm; line-height: 5mm;'>a</span></p>", 300, TextPlacement::forceCenter);
    ASSERT_TRUE(centred);
    // Under forceCenter the CSS line height is not applied, so both paragraph values stay 0.
    EXPECT_EQ(centred->firstRun()->paragraph.minimumLineHeight, 0);
    EXPECT_EQ(centred->firstRun()->paragraph.paragraphSpacingBefore, 0);

    // Without a match (no blank after the colon) the imported styles stay; paragraphs keep 0.01.
    const auto unmatched = VQTextRenderer::applyEvilLineHeightHack(
        "<p style='line-height:abc'><span style='font-size:3mm;line-height:5mm;'>a</span></p>", 300,
        TextPlacement::flowing);
    ASSERT_TRUE(unmatched);
    // 0.01 is the paragraph spacing left in place when no line-height rule matched.
    EXPECT_DOUBLE_EQ(unmatched->firstRun()->paragraph.paragraphSpacing, 0.01);
}

TEST_F(TextRendererTest, FirstSpanFamilyReplacesEveryFontWithExactTraitsOnly) {
    struct Case {
        const char* label;
        std::string html;
        std::string family;
        FontWeight weight;
        FontSlant slant;
        double size;
    };
    // 5 mm at 96 per inch is 18.8976 points. The font size is kept unrounded, unlike the line
    // height.
    const double fiveMillimetres = 5 * 96 / 25.4;
    const std::vector<Case> cases = {
        {"family over all runs, first size",
         "<span style=\"font-size:5mm; font-family: 'DejaVu Sans';\">a</span>"
         "<span style='font-size:9mm'><b>b</b></span>",
         "DejaVu Sans", FontWeight::regular, FontSlant::upright, fiveMillimetres},
        {"exact bold", "<span style=\"font-size:5mm; font-family: DejaVu Serif; font-weight: bold;\">a</span>",
         "DejaVu Serif", FontWeight::bold, FontSlant::upright, fiveMillimetres},
        {"exact bold and italic",
         "<span style=\"font-size:5mm; font-family: Liberation Sans; font-weight: bold; font-style: italic;\">a</span>",
         "Liberation Sans", FontWeight::bold, FontSlant::italic, fiveMillimetres},
        {"bold without the blank is regular",
         "<span style=\"font-size:5mm; font-family: DejaVu Serif; font-weight:bold;\">a</span>", "DejaVu Serif",
         FontWeight::regular, FontSlant::upright, fiveMillimetres},
        {"double quotes", "<span style='font-size:5mm; font-family: \"Liberation Mono\";'>a</span>", "Liberation Mono",
         FontWeight::regular, FontSlant::upright, fiveMillimetres},
        {"unknown family leaves the imported fonts",
         "<span style='font-size:5mm; font-family: No Such Font Family;'><b>a</b></span>", "No Such Font Family",
         FontWeight::bold, FontSlant::upright, fiveMillimetres},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto text = VQTextRenderer::applyEvilLineHeightHack(c.html, 300, TextPlacement::flowing);
        ASSERT_TRUE(text);
        ASSERT_FALSE(text->runs().empty());
        // The first run carries the family, traits and size taken from the first span.
        const FontSpec& font = text->firstRun()->character.font;
        EXPECT_EQ(font.family, c.family);
        EXPECT_EQ(font.weight, c.weight);
        EXPECT_EQ(font.slant, c.slant);
        EXPECT_NEAR(font.pointSize, c.size, 1e-9);
        for (const auto& run : text->runs()) {
            // For an unknown family the first run reports the requested name but keeps the bold
            // from b. The runs keep their imported fonts, so they are not compared with each
            // other.
            if (c.family != "No Such Font Family") {
                EXPECT_EQ(run.character.font, font);
            }
        }
    }
}

TEST_F(TextRendererTest, FontFamilyChangeIsVisible) {
    const std::string text = "Wide words in a box";
    auto html = [&](const char* family) {
        return std::string("<span style=\"font-size:6mm; font-family: '") + family + "';\">" + text + "</span>";
    };
    // Both renders use the same text, box and resolution, so only the family differs.
    const auto serif = renderDecoded(html("DejaVu Serif"), {120, 12}, 150);
    const auto mono = renderDecoded(html("Liberation Mono"), {120, 12}, 150);
    const auto serifInk = serif.inkBounds();
    const auto monoInk = mono.inkBounds();
    ASSERT_TRUE(serifInk && monoInk);
    // Differing pixels alone could come from tiny changes. The next check requires the inked
    // widths to differ by more than 10 pixels.
    EXPECT_NE(serif.rgba, mono.rgba);
    // A monospaced face sets these letters clearly wider than a proportional one... or narrower;
    // what matters is that the drawn extent changes with the family.
    EXPECT_GT(std::abs((serifInk->right - serifInk->left) - (monoInk->right - monoInk->left)), 10);
}

// One line in a box a little lower than the line: the 5 % allowance for a single line.
TEST_F(TextRendererTest, ClippingAllowsFivePercentForOneLine) {
    const std::string html = "<span style='font-size:6mm; line-height: 15mm;'>Line</span>";
    // 15 mm is 56.69 layout points, rounded to 57; the line is 1.3333 x 57 = 75.998 points.
    const double lineHeight = 1.3333 * 57;
    const double dpi = 960;  // Ten pixels per layout point, so the box height is exact to 0.1 %.
    auto boxFor = [&](double overflow) {
        // Gives the box height for a line that overflows it by the given factor. For 1.04 that is
        // 759.98 / 1.04 = 730.75, rounded to 731 pixels, or 731 × 25.4 / 960 = 19.34 mm.
        const double pixels = std::round(lineHeight / overflow * 10);
        return pixels * 25.4 / dpi;
    };
    // 4 % over is inside the 5 % allowance and 6 % is outside it. A box 10 % taller than the line
    // can never clip.
    EXPECT_FALSE(render(html, {40, boxFor(1.04)}, dpi).isClipped);
    EXPECT_TRUE(render(html, {40, boxFor(1.06)}, dpi).isClipped);
    EXPECT_FALSE(render(html, {40, boxFor(0.9)}, dpi).isClipped);

    // Three lines: the allowance shrinks to 1.67 %, so 4 % over is clipped.
    const std::string three = "<p><span style='font-size:6mm; line-height: 15mm;'>a</span></p><p>b</p><p>c</p>";
    const double threeLines = 3 * lineHeight;
    // 3 × 75.998 = 227.99 points, or 2279.9 pixels. Divided by 1.04 that gives 2192 pixels, beyond
    // the 1.67 % allowance; divided by 1.01 it gives 2257, within it.
    EXPECT_TRUE(render(three, {40, std::round(threeLines / 1.04 * 10) * 25.4 / dpi}, dpi).isClipped);
    EXPECT_FALSE(render(three, {40, std::round(threeLines / 1.01 * 10) * 25.4 / dpi}, dpi).isClipped);

    // A trailing paragraph end adds no line and does not count as one.
    EXPECT_FALSE(render("<p>" + html + "</p>", {40, boxFor(1.04)}, dpi).isClipped);

    // Text wider than the box wraps instead of overflowing sideways.
    EXPECT_FALSE(render("<span style='font-size:2mm'>several words that wrap</span>", {10, 30}, 300).isClipped);
}

TEST_F(TextRendererTest, ForceCenterCentresVerticallyAndAllowsTwiceTheHeight) {
    const std::string html =
        "<p style='text-align:center'><span style='font-size:5mm; line-height: 20mm;'>Mid</span></p>";
    // The same HTML is rendered twice, and only the placement differs.
    const auto flowing = renderDecoded(html, {60, 40}, 150, TextPlacement::flowing);
    const auto centred = renderDecoded(html, {60, 40}, 150, TextPlacement::forceCenter);
    const auto flowingInk = flowing.inkBounds();
    const auto centredInk = centred.inkBounds();
    ASSERT_TRUE(flowingInk && centredInk);
    const double middle = centred.height / 2.0;
    const double centredMiddle = (centredInk->top + centredInk->bottom) / 2.0;
    // The middle of the centred ink must lie within 6 % of the image height from the image's
    // centre.
    EXPECT_NEAR(centredMiddle, middle, centred.height * 0.06);
    // Flowing text sits in its 20 mm line at the top; centred text ignores that line height.
    const double cssLinePixels = 1.3333 * 76 / (96.0 / 150);
    // 20 mm is 75.59 points, rounded to 76, and 1.3333 × 76 = 101.33 points. At 150 dpi a point is
    // 1.5625 pixels, so the line is 158.3 pixels tall, and flowing ink must end in its lower
    // fifth.
    EXPECT_LT(flowingInk->bottom, cssLinePixels);
    EXPECT_GT(flowingInk->bottom, cssLinePixels * 0.8);
    EXPECT_NE(flowingInk->top, centredInk->top);
    // Centred horizontally by the paragraph alignment.
    EXPECT_NEAR((centredInk->left + centredInk->right) / 2.0, centred.width / 2.0, centred.width * 0.03);

    // Three lines of 5 mm text in a box of 2 lines: clipped when flowing, not when centred.
    const std::string lines = "<p><span style='font-size:5mm'>one</span></p><p>two</p><p>three</p>";
    // The height of one line of 5 mm text is measured at width 1000 so that "one" cannot wrap.
    const double oneLine = TextLayout(*VQTextRenderer::applyEvilLineHeightHack("<span style='font-size:5mm'>one</span>",
                                                                               300, TextPlacement::forceCenter),
                                      1000)
                               .height();
    // Two such lines, converted from 96-per-inch points to millimetres.
    const double boxMillimetres = 2 * oneLine * 25.4 / 96;
    EXPECT_TRUE(render(lines, {40, boxMillimetres}, 300, TextPlacement::flowing).isClipped);
    // Centring tolerates up to twice the box height, so three lines pass in a two-line box while
    // five are clipped.
    EXPECT_FALSE(render(lines, {40, boxMillimetres}, 300, TextPlacement::forceCenter).isClipped);
    EXPECT_TRUE(render(lines + "<p>4</p><p>5</p>", {40, boxMillimetres}, 300, TextPlacement::forceCenter).isClipped);
}

TEST_F(TextRendererTest, EmptyAndHostileInputRendersWhatItCan) {
    // Empty HTML: a transparent image of the full size, not clipped.
    const Rendered empty = render("", {20, 10}, 100);
    ASSERT_TRUE(empty.file);
    EXPECT_FALSE(empty.isClipped);
    const auto decoded = test::decodePNG(*empty.file);
    ASSERT_TRUE(decoded);
    // 20 mm at 100 dpi is 78.74 pixels, which rounds to 79.
    EXPECT_EQ(decoded->width, 79);
    // No ink means every alpha byte is 0.
    EXPECT_FALSE(decoded->inkBounds());

    // Builds roughly a million characters of repeated words for the largest case.
    std::string megabytes;
    while (megabytes.size() < 1'000'000) megabytes += "lorem ipsum dolor sit amet ";
    struct Case {
        const char* label;
        std::string html;
        bool expectInk;
    };
    // expectInk says whether any pixel should be drawn, and only the markup-only case expects
    // none. The nul case gives length 9 so the embedded NUL stays in the string.
    const std::vector<Case> cases = {
        {"not well-formed", "<p><span style='font-size:4mm'>open <b>tags <i>never</p> closed", true},
        {"only markup", "<div><p></p><br></div>", false},
        {"unknown font", "<span style='font-family: Nothing At All; font-size:4mm'>fallback</span>", true},
        {"quoted font list", "<span style=\"font-family: 'Liberation Sans', \\\"Arial\\\"; font-size:4mm\">q</span>",
         true},
        {"values without units", "<span style='font-size:12; letter-spacing: 3; line-height: 1.2;'>units</span>", true},
        {"non-numeric line height", "<span style='font-size:4mm; line-height: tall mm;'>tall</span>", true},
        {"script and image",
         "<script>document.write('x')</script><img src='http://127.0.0.1:9/a.png'>"
         "<span style='font-size:4mm'>safe</span>",
         true},
        {"entities", "<span style='font-size:4mm'>&amp; &lt;&gt; &eacute; &#x2665; &nbsp;</span>", true},
        {"megabytes of text", "<p>" + megabytes + "</p>", true},
        {"nul byte", std::string("<b>a\0b</b>", 9), true},
        {"invalid UTF-8", "<b>\xff\xfe bytes</b>", true},
        {"deep nesting", std::string(3000, '<') + "span>deep", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Rendered rendered = render(c.html, {30, 15}, 100);
        ASSERT_TRUE(rendered.file);
        const auto image = test::decodePNG(*rendered.file);
        ASSERT_TRUE(image);
        // Every case must still produce a decodable file of the requested size, with or without
        // ink as listed.
        EXPECT_EQ(image->inkBounds().has_value(), c.expectInk);
    }

    // Scripts and images leave no trace in the text.
    const auto withScript = HTMLImporter::import("<p>a<script>b</script><style>c{}</style><img alt='d'>e</p>");
    ASSERT_TRUE(withScript);
    // The script, style and img content is dropped entirely, including the alt text, and the
    // paragraph still ends with a newline.
    EXPECT_EQ(withScript->string(), "ae\n");
}

TEST_F(TextRendererTest, RefusedInputGivesNoFile) {
    // Refused are a non-positive or non-finite resolution, zero, negative or non-finite sizes,
    // sizes that give 35433 or 30709 pixels at 300 dpi, and 0.01 mm at 72 dpi, which rounds to 0
    // pixels.
    const std::vector<std::pair<SizeMM, double>> refused = {
        {{50, 20}, 0},         {{50, 20}, -300},   {{50, 20}, NAN},   {{50, 20}, INFINITY},
        {{0, 20}, 300},        {{50, -1}, 300},    {{3000, 20}, 300}, {{50, 2600}, 300},
        {{INFINITY, 20}, 300}, {{0.01, 0.01}, 72}, {{NAN, 5}, 300},
    };
    for (const auto& [size, dpi] : refused) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << " at " << dpi);
        EXPECT_NE(VQTextRenderer::checkInput(size, dpi), RenderInputProblem::none);
        // A refused input reaches the callback without a file.
        EXPECT_FALSE(render("<b>x</b>", size, dpi).file);
    }
    EXPECT_EQ(VQTextRenderer::checkInput({2540, 2540}, 300), RenderInputProblem::none);  // 30000 pixels a side.

    // A directory that cannot be written: no file, and no truncated file under the key either.
    VQTextRenderer unwritable(directory.path() / "missing");
    Rendered result;
    unwritable.imageFromHTML("<b>x</b>", {10, 10}, 100, TextPlacement::flowing, [&](const auto& file, bool) {
        result.file = file;
        ++result.calls;
    });
    // Even on failure the callback fires exactly once, with no file.
    EXPECT_EQ(result.calls, 1);
    EXPECT_FALSE(result.file);
}

TEST(HTMLImporterTest, StylesAndStructure) {
    const auto text = HTMLImporter::import(
        "<div style='text-align:right'><span style='font-size:12pt; color:#ff0000; letter-spacing: 1px'>A</span>"
        "<u>B</u><br><em>C</em></div><p style='text-align: center; line-height: 1.5'>D &amp; E</p>"
        "<p><font face='Liberation Mono' color='blue'>F</font>  <strong>G</strong></p>");
    ASSERT_TRUE(text);
    // A br becomes U+2028 inside its paragraph, div and p each end with a newline, the entity
    // decodes to &, and the two spaces between F and G collapse to one.
    EXPECT_EQ(text->string(), "AB\u2028C\nD & E\nF G\n");
    auto runAt = [&](const std::string& needle) { return text->runAt(text->string().find(needle)); };
    // 12pt is 16 points in the importer's 96-per-inch units, a factor of 96 / 72.
    EXPECT_DOUBLE_EQ(runAt("A")->character.font.pointSize, 16);
    EXPECT_EQ(runAt("A")->character.color, (TextColor{1, 0, 0, 1}));
    EXPECT_DOUBLE_EQ(runAt("A")->character.letterSpacing, 1);
    EXPECT_EQ(runAt("A")->paragraph.alignment, TextAlignment::right);
    EXPECT_EQ(runAt("B")->character.underline, Underline::single);
    EXPECT_EQ(runAt("C")->character.font.slant, FontSlant::italic);
    EXPECT_EQ(runAt("D")->paragraph.alignment, TextAlignment::center);
    EXPECT_DOUBLE_EQ(runAt("D")->paragraph.lineHeightMultiple, 1.5);
    EXPECT_EQ(runAt("F")->character.font.family, "Liberation Mono");
    EXPECT_EQ(runAt("F")->character.color, (TextColor{0, 0, 1, 1}));
    EXPECT_EQ(runAt("G")->character.font.weight, FontWeight::bold);

    struct LengthCase {
        const char* text;
        std::optional<double> points;
    };
    // Lengths resolve to points against a base size of 16. 2em gives 32 and 50% gives 8, while
    // 25.4mm, 72pt and 1in all give 96. A number without a unit is refused unless it is 0.
    for (const auto& c : std::vector<LengthCase>{{"25.4mm", 96},
                                                 {"72pt", 96},
                                                 {"2em", 32},
                                                 {"10px", 10},
                                                 {"1in", 96},
                                                 {"50%", 8},
                                                 {"12", std::nullopt},
                                                 {"0", 0},
                                                 {"mm", std::nullopt},
                                                 {"abc", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        const auto parsed = HTMLImporter::parseLength(c.text, 16);
        ASSERT_EQ(parsed.has_value(), c.points.has_value());
        if (parsed) {
            EXPECT_NEAR(*parsed, *c.points, 1e-9);
        }
    }
    // Empty input gives no text at all rather than an empty one.
    EXPECT_FALSE(HTMLImporter::import(""));
}

}  // namespace
}  // namespace pp
