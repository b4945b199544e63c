const BUILT_IN = __BUILT_IN_SETTINGS__;

// The page controller and its views. BUILT_IN above (hosts, help address) is
// filled in from config/built_in.json when the page is packed into the program.
export { BUILT_IN };
