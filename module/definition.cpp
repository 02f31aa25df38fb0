// The module definition and resources that the loader reads: name,
// description, heap, exports with ordinals, string table, version record.
#include <qx2bmp/platform.h>
#include <qx2bmp/qx2bmp.h>

namespace {

// A host may resolve an entry by name or by ordinal, so both columns are binding: changing either
// breaks hosts that use it. The ordinal is not the row's place in the table, because the numbering
// has gaps: QXDLPRINT is the tenth row but has ordinal 11, and WEP jumps to 100.
constexpr QxExportEntry kExports[] = {
    {"___EXPORTEDSTUB", QX_ORD_EXPORTEDSTUB, 1},
    {"QXDLSET_EXT", QX_ORD_SET_EXT, 0},
    {"QXDLINIT_IMAGE", QX_ORD_INIT_IMAGE, 0},
    {"QXDLCLOSE_IMAGE", QX_ORD_CLOSE_IMAGE, 0},
    {"QXDLOPEN", QX_ORD_OPEN, 0},
    {"QXDLCLOSE_KEEP", QX_ORD_CLOSE_KEEP, 0},
    {"QXDLREAD_ROWS", QX_ORD_READ_ROWS, 0},
    {"QXDLSET_ROW", QX_ORD_SET_ROW, 0},
    {"QXDLBUILDDIBHEAD", QX_ORD_BUILDDIBHEAD, 0},
    {"QXDLPRINT", QX_ORD_PRINT, 0},
    {"QXDLRENDER", QX_ORD_RENDER, 0},
    {"QXDLERROR_STRING", QX_ORD_ERROR_STRING, 0},
    {"QXDLGET_VER", QX_ORD_GET_VER, 0},
    {"QXDLIMG_NAME", QX_ORD_IMG_NAME, 0},
    {"QXDLESCAPE", QX_ORD_ESCAPE, 0},
    {"QXDLVERIFY_IMG", QX_ORD_VERIFY_IMG, 0},
    {"WEP", QX_ORD_WEP, 1},
};

// Message ids are the error codes; 1000 names the file types for the host.
constexpr QxStringEntry kStrings[] = {
    {ERR_OPEN, "Cannot open file."},
    {ERR_READ, "Error reading from file."},
    {ERR_MEMORY, "Unable to allocate memory for image."},
    {ERR_HANDLE, "Invalid image handle."},
    {ERR_EOF, "Unexpected End of BMP File reached."},
    {ERR_PRINT, "Quillex Internal Error: Tried to print BMP file from DLL."},
    {ERR_HEADER, "Invalid BMP header information."},
    {ERR_VERSION, "Unsupported BMP version."},
    {ERR_24BIT, "24 bit color bitmaps are not currently supported."},
    {ERR_COMPRESSED, "Compressed BMP images are not currently supported."},
    {ID_FILE_TYPES, "Windows Bitmap~*.bmp;*.dib;*.rle~"},
};

// The nine standard keys, in their standard order.
constexpr QxVersionKey kVersionKeys[] = {
    {"CompanyName", "The qx2bmp project"},
    {"FileDescription", "BMP image file reader"},
    {"FileVersion", "2.00.000"},
    {"InternalName", "QX2BMP"},
    {"LegalCopyright", "Copyright the qx2bmp authors"},
    {"LegalTrademarks", "None"},
    {"OriginalFilename", "libqx2bmp.so"},
    {"ProductName", "qx2bmp"},
    {"ProductVersion", "2.00.000"},
};

// The numeric versions pack major and minor into the high and low halves of the ms word, so
// 0x00020000 is 2.0 and must change together with the "2.00.000" strings in kVersionKeys. The
// string block's name is the translation pair in hex: 0409 is the language and 04E4 is 1252, the
// code page, so these three fields must agree too. The flags 0x0A are 0x02 and 0x08, both inside
// the mask 0x3F.
constexpr QxVersionRecord kVersion = {
    .file_version_ms = 0x00020000,
    .file_version_ls = 0,
    .product_version_ms = 0x00020000,
    .product_version_ls = 0,
    .flags_mask = 0x3F,
    .flags = 0x0A,   // pre-release, private build
    .os = 1,         // 16-bit Windows
    .file_type = 2,  // dynamic-link library
    .file_subtype = 0,
    .file_date_ms = 0,
    .file_date_ls = 0,
    .string_block = "040904E4",
    .keys = kVersionKeys,
    .key_count = sizeof kVersionKeys / sizeof kVersionKeys[0],
    .translation_language = 0x0409,
    .translation_code_page = 1252,
};

}  // namespace

// The one symbol here with external linkage: extern "C" keeps its name unmangled, and default
// visibility keeps it exported even when the build hides symbols. It only points at the tables
// above, which have static storage. The counts come from the arrays' sizes, so a new row needs no
// edit here.
extern "C" __attribute__((visibility("default"))) const QxModuleDefinition qx_module_definition = {
    .format = QX_MODULE_FORMAT,
    .name = "QX2BMP",
    .description = "BMP image file reader",
    .heap_size = 512,
    .library_flags = QX_LIBRARY_WINDOWS30 | QX_LIBRARY_SINGLE_DATA,
    .exports = kExports,
    .export_count = sizeof kExports / sizeof kExports[0],
    .strings = kStrings,
    .string_count = sizeof kStrings / sizeof kStrings[0],
    .version = &kVersion,
};
