// Helpers.
const $ = (id) => document.getElementById(id);
