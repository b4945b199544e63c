// The page audited with axe-core in the light theme (support/page_audit.mjs).
import { auditTheme } from "./support/page_audit.mjs";

auditTheme("light");
