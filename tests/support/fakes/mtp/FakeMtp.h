#pragma once

// The fake libmtp.so.9 plays one phone per USB bus number, so that a test picks
// the behaviour through the bus it puts in the sweep request.
namespace fakemtp {

enum Bus : int {
    kPhone = 1,           // answers everything; model from the supported-device record
    kRefuses = 2,         // will not open an MTP session
    kHangs = 3,           // never comes back from opening
    kCrashes = 4,         // aborts while opening
    kChatty = 5,          // a phone that prints to standard output all the time
    kSilent = 6,          // opens, then answers nothing
    kStorageOnly = 7,     // opens, answers only its storage
    kOddName = 8,         // a phone whose name is not valid UTF-8
    kDescriptors = 9,     // names itself after the sweep process's open descriptors
    kHangsOnUnload = 10,  // answers like kPhone, then the library never finishes unloading
    kHostile = 11,        // texts of megabytes, a battery level above its maximum
};

// What kHostile answers: a name of "A" and 2,000,000 "é", a model of 3,000,000
// control characters, a serial number of 300 "€", battery 255 of maximum 1.
inline constexpr int kHostileAccents = 2'000'000;

// What kPhone (and kChatty, kOddName) answers.
inline constexpr const char* kPhoneName = "Ana's Pixel";
inline constexpr const char* kPhoneVersion = "UQ1A.240105.004";
inline constexpr const char* kPhoneSerialPrefix = "R58M-";  // followed by the device address
// Storage: 64 GB with 20 GB free and 8 GB with 2 GB free count; an empty card, a
// 200 TB entry and one with more free space than capacity do not.
inline constexpr long long kPhoneCapacity = 72'000'000'000LL;
inline constexpr long long kPhoneAvailable = 22'000'000'000LL;
inline constexpr int kPhoneBatteryPercent = 25;  // 50 of 200
inline constexpr long long kStorageOnlyCapacity = 8'000'000'000LL;
inline constexpr long long kStorageOnlyAvailable = 1'000'000'000LL;

// The supported-device records the fake lists.
inline constexpr unsigned kPixelVendor = 0x18d1;
inline constexpr unsigned kPixelProduct = 0x4ee1;
inline constexpr const char* kPixelProductName = "Pixel (MTP)";

// Printed on standard output by kChatty and by LIBMTP_Init, never part of a reply.
inline constexpr const char* kChatter = "fake libmtp: chatter on standard output";

}  // namespace fakemtp
