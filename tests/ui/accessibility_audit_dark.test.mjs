// The page audited with axe-core in the dark theme (support/page_audit.mjs).
import { auditTheme } from "./support/page_audit.mjs";

auditTheme("dark");
