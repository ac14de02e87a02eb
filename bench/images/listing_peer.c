/* The peer of the listing benchmark: for every JPEG directly inside a folder, what a listing reports
 * per picture, read with the usual C libraries and nothing cached: the file's size, modification and
 * creation times (statx), the pixel size from the frame header (libjpeg, no pixels decoded), and the
 * EXIF orientation and capture date (libexif on the APP1 segment libjpeg kept). One thread.
 *
 *   listing_peer FOLDER  ->  prints "<pictures> <sum of widths> <sum of heights> <dated> <turned>"
 */
#include <stdio.h> /* before jpeglib.h, which uses FILE */

#include <dirent.h>
#include <fcntl.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <setjmp.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

struct failure {
    struct jpeg_error_mgr manager;
    jmp_buf jump;
};

static void fail(j_common_ptr info) {
    longjmp(((struct failure*)info->err)->jump, 1);
}

static int isJpeg(const char* name) {
    const char* dot = strrchr(name, '.');
    return dot && (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: listing_peer FOLDER\n");
        return 2;
    }
    DIR* folder = opendir(argv[1]);
    if (!folder) return 1;
    long pictures = 0, widths = 0, heights = 0, dated = 0, turned = 0;
    struct dirent* entry;
    while ((entry = readdir(folder))) {
        if (entry->d_name[0] == '.' || !isJpeg(entry->d_name)) continue;
        struct statx status;
        if (statx(dirfd(folder), entry->d_name, 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &status) != 0) continue;
        if (!S_ISREG(status.stx_mode)) continue;
        int descriptor = openat(dirfd(folder), entry->d_name, O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) continue;
        FILE* file = fdopen(descriptor, "rb");
        struct jpeg_decompress_struct info;
        struct failure error;
        info.err = jpeg_std_error(&error.manager);
        error.manager.error_exit = fail;
        ++pictures;
        if (setjmp(error.jump)) {
            jpeg_destroy_decompress(&info);
            fclose(file);
            continue;
        }
        jpeg_create_decompress(&info);
        jpeg_stdio_src(&info, file);
        jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
        jpeg_read_header(&info, TRUE);
        widths += info.image_width;
        heights += info.image_height;
        for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
            if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 6 || memcmp(marker->data, "Exif\0\0", 6) != 0)
                continue;
            ExifData* exif = exif_data_new_from_data(marker->data, marker->data_length);
            if (!exif) continue;
            ExifEntry* orientation = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
            if (orientation) {
                int value = exif_get_short(orientation->data, exif_data_get_byte_order(exif));
                if (value >= 5 && value <= 8) ++turned;
            }
            ExifEntry* date = exif_content_get_entry(exif->ifd[EXIF_IFD_EXIF], EXIF_TAG_DATE_TIME_ORIGINAL);
            if (date && date->size >= 19) ++dated;
            exif_data_unref(exif);
            break;
        }
        jpeg_destroy_decompress(&info);
        fclose(file);
    }
    closedir(folder);
    printf("%ld %ld %ld %ld %ld\n", pictures, widths, heights, dated, turned);
    return 0;
}
