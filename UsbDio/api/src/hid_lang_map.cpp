// The USB-IF language identifier list, keyed by POSIX locale code.
#include "hid_lang_map.h"

#include <cctype>
#include <clocale>
#include <cstring>

// Maps the process's LC_CTYPE locale to the language identifier used to request USB string
// descriptors. The lookup reduces the locale name to lower case without its encoding suffix, then
// scans the table from the top for an exact match, so "en_US.UTF-8" becomes "en_us" and gives
// 0x0409. Row order matters where a code occurs twice: "az_az" gives 0x042C and "sr_sp" gives
// 0x0C1A, the upper row of each pair. The last row's null string_code is the scan's only stop, so
// it has to stay last. The table is constant and the lookup keeps no state between calls.
const lang_map_entry lang_map[] = {
    {"Afrikaans", "af", 0x0436},
    {"Albanian", "sq", 0x041C},
    {"Arabic - United Arab Emirates", "ar_ae", 0x3801},
    {"Arabic - Bahrain", "ar_bh", 0x3C01},
    {"Arabic - Algeria", "ar_dz", 0x1401},
    {"Arabic - Egypt", "ar_eg", 0x0C01},
    {"Arabic - Iraq", "ar_iq", 0x0801},
    {"Arabic - Jordan", "ar_jo", 0x2C01},
    {"Arabic - Kuwait", "ar_kw", 0x3401},
    {"Arabic - Lebanon", "ar_lb", 0x3001},
    {"Arabic - Libya", "ar_ly", 0x1001},
    {"Arabic - Morocco", "ar_ma", 0x1801},
    {"Arabic - Oman", "ar_om", 0x2001},
    {"Arabic - Qatar", "ar_qa", 0x4001},
    {"Arabic - Saudi Arabia", "ar_sa", 0x0401},
    {"Arabic - Syria", "ar_sy", 0x2801},
    {"Arabic - Tunisia", "ar_tn", 0x1C01},
    {"Arabic - Yemen", "ar_ye", 0x2401},
    {"Armenian", "hy", 0x042B},
    {"Azeri - Latin", "az_az", 0x042C},
    {"Azeri - Cyrillic", "az_az", 0x082C},
    {"Basque", "eu", 0x042D},
    {"Belarusian", "be", 0x0423},
    {"Bulgarian", "bg", 0x0402},
    {"Catalan", "ca", 0x0403},
    {"Chinese - China", "zh_cn", 0x0804},
    {"Chinese - Hong Kong SAR", "zh_hk", 0x0C04},
    {"Chinese - Macau SAR", "zh_mo", 0x1404},
    {"Chinese - Singapore", "zh_sg", 0x1004},
    {"Chinese - Taiwan", "zh_tw", 0x0404},
    {"Croatian", "hr", 0x041A},
    {"Czech", "cs", 0x0405},
    {"Danish", "da", 0x0406},
    {"Dutch - Netherlands", "nl_nl", 0x0413},
    {"Dutch - Belgium", "nl_be", 0x0813},
    {"English - Australia", "en_au", 0x0C09},
    {"English - Belize", "en_bz", 0x2809},
    {"English - Canada", "en_ca", 0x1009},
    {"English - Caribbean", "en_cb", 0x2409},
    {"English - Ireland", "en_ie", 0x1809},
    {"English - Jamaica", "en_jm", 0x2009},
    {"English - New Zealand", "en_nz", 0x1409},
    {"English - Philippines", "en_ph", 0x3409},
    {"English - Southern Africa", "en_za", 0x1C09},
    {"English - Trinidad", "en_tt", 0x2C09},
    {"English - Great Britain", "en_gb", 0x0809},
    {"English - United States", "en_us", 0x0409},
    {"Estonian", "et", 0x0425},
    {"Farsi", "fa", 0x0429},
    {"Finnish", "fi", 0x040B},
    {"Faroese", "fo", 0x0438},
    {"French - France", "fr_fr", 0x040C},
    {"French - Belgium", "fr_be", 0x080C},
    {"French - Canada", "fr_ca", 0x0C0C},
    {"French - Luxembourg", "fr_lu", 0x140C},
    {"French - Switzerland", "fr_ch", 0x100C},
    {"Gaelic - Ireland", "gd_ie", 0x083C},
    {"Gaelic - Scotland", "gd", 0x043C},
    {"German - Germany", "de_de", 0x0407},
    {"German - Austria", "de_at", 0x0C07},
    {"German - Liechtenstein", "de_li", 0x1407},
    {"German - Luxembourg", "de_lu", 0x1007},
    {"German - Switzerland", "de_ch", 0x0807},
    {"Greek", "el", 0x0408},
    {"Hebrew", "he", 0x040D},
    {"Hindi", "hi", 0x0439},
    {"Hungarian", "hu", 0x040E},
    {"Icelandic", "is", 0x040F},
    {"Indonesian", "id", 0x0421},
    {"Italian - Italy", "it_it", 0x0410},
    {"Italian - Switzerland", "it_ch", 0x0810},
    {"Japanese", "ja", 0x0411},
    {"Korean", "ko", 0x0412},
    {"Latvian", "lv", 0x0426},
    {"Lithuanian", "lt", 0x0427},
    {"F.Y.R.O. Macedonia", "mk", 0x042F},
    {"Malay - Malaysia", "ms_my", 0x043E},
    {"Malay - Brunei", "ms_bn", 0x083E},
    {"Maltese", "mt", 0x043A},
    {"Marathi", "mr", 0x044E},
    {"Norwegian - Bokml", "no_no", 0x0414},
    {"Norwegian - Nynorsk", "no_no", 0x0814},
    {"Polish", "pl", 0x0415},
    {"Portuguese - Portugal", "pt_pt", 0x0816},
    {"Portuguese - Brazil", "pt_br", 0x0416},
    {"Raeto-Romance", "rm", 0x0417},
    {"Romanian - Romania", "ro", 0x0418},
    {"Romanian - Republic of Moldova", "ro_mo", 0x0818},
    {"Russian", "ru", 0x0419},
    {"Russian - Republic of Moldova", "ru_mo", 0x0819},
    {"Sanskrit", "sa", 0x044F},
    {"Serbian - Cyrillic", "sr_sp", 0x0C1A},
    {"Serbian - Latin", "sr_sp", 0x081A},
    {"Setsuana", "tn", 0x0432},
    {"Slovenian", "sl", 0x0424},
    {"Slovak", "sk", 0x041B},
    {"Sorbian", "sb", 0x042E},
    {"Spanish - Spain (Traditional)", "es_es", 0x040A},
    {"Spanish - Argentina", "es_ar", 0x2C0A},
    {"Spanish - Bolivia", "es_bo", 0x400A},
    {"Spanish - Chile", "es_cl", 0x340A},
    {"Spanish - Colombia", "es_co", 0x240A},
    {"Spanish - Costa Rica", "es_cr", 0x140A},
    {"Spanish - Dominican Republic", "es_do", 0x1C0A},
    {"Spanish - Ecuador", "es_ec", 0x300A},
    {"Spanish - Guatemala", "es_gt", 0x100A},
    {"Spanish - Honduras", "es_hn", 0x480A},
    {"Spanish - Mexico", "es_mx", 0x080A},
    {"Spanish - Nicaragua", "es_ni", 0x4C0A},
    {"Spanish - Panama", "es_pa", 0x180A},
    {"Spanish - Peru", "es_pe", 0x280A},
    {"Spanish - Puerto Rico", "es_pr", 0x500A},
    {"Spanish - Paraguay", "es_py", 0x3C0A},
    {"Spanish - El Salvador", "es_sv", 0x440A},
    {"Spanish - Uruguay", "es_uy", 0x380A},
    {"Spanish - Venezuela", "es_ve", 0x200A},
    {"Southern Sotho", "st", 0x0430},
    {"Swahili", "sw", 0x0441},
    {"Swedish - Sweden", "sv_se", 0x041D},
    {"Swedish - Finland", "sv_fi", 0x081D},
    {"Tamil", "ta", 0x0449},
    {"Tatar", "tt", 0x0444},
    {"Thai", "th", 0x041E},
    {"Turkish", "tr", 0x041F},
    {"Tsonga", "ts", 0x0431},
    {"Ukrainian", "uk", 0x0422},
    {"Urdu", "ur", 0x0420},
    {"Uzbek - Cyrillic", "uz_uz", 0x0843},
    {"Uzbek - Latin", "uz_uz", 0x0443},
    {"Vietnamese", "vi", 0x042A},
    {"Xhosa", "xh", 0x0434},
    {"Yiddish", "yi", 0x043D},
    {"Zulu", "zu", 0x0435},
    {nullptr, nullptr, 0x0},
};

// The count is checked while compiling, so a row lost or added by accident stops the build. It can
// only be done here, because the header declares the array without a size. A deliberate new row
// needs this number raised too; the check sees neither duplicate codes nor wrong values.
static_assert(sizeof(lang_map) / sizeof(lang_map[0]) == 134, "133 languages and the end row");

// get_usb_string calls this for each string it reads and looks for the result in the device's own
// language list. A result the device does not list, as 0 normally is, makes it use the device's
// first language instead, so an unknown locale does not by itself stop a string from being read.
uint16_t get_usb_code_for_current_locale()
{
    // A null second argument only queries the locale and changes nothing. A program that has not
    // set a locale gets "C", which becomes "c" and matches no row.
    const char* locale = setlocale(LC_CTYPE, nullptr);
    if (!locale)
        return 0;

    // The name is edited in a private copy, since the string from setlocale belongs to the C
    // library and must not be modified.
    char search_string[64];
    strncpy(search_string, locale, sizeof(search_string) - 1);
    // strncpy writes no terminator when the name has 63 characters or more; such a name is cut to
    // 63.
    search_string[sizeof(search_string) - 1] = '\0';
    // The cast to unsigned char matters for bytes above 0x7F, which may be negative as char and
    // are then undefined input for tolower.
    for (char* p = search_string; *p; ++p) {
        if (*p == '.') {
            *p = '\0';
            // The loop has to end here, or its ++p would step over the new terminator and carry on
            // into the encoding part.
            break;
        }
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    }

    // The test is on string_code, not usb_code, so strcmp is never given the end row's null
    // pointer.
    for (const lang_map_entry* lang = lang_map; lang->string_code; ++lang) {
        // The whole string has to be equal: "de_de" finds 0x0407, while "de" alone finds nothing.
        if (strcmp(lang->string_code, search_string) == 0)
            return lang->usb_code;
    }
    return 0;
}
