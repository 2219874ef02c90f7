// The maker's support mailbox shown in the bug report and the LED protocol tooltip; set at build
// time (VELMORA_SUPPORT_ADDRESS).
declare const __VELMORA_SUPPORT__: string | undefined;
export const SUPPORT_ADDRESS: string = typeof __VELMORA_SUPPORT__ !== "undefined" && __VELMORA_SUPPORT__ !== "" ? __VELMORA_SUPPORT__ : "support@velmora.app";
