// Lumen: each press lights the lamp once more; the count is kept in the page's storage.
const count = document.getElementById("count");
let lit = Number(localStorage.getItem("lumen.lit") || 0);
count.textContent = lit;
document.getElementById("lamp").addEventListener("click", () => {
  lit += 1;
  localStorage.setItem("lumen.lit", String(lit));
  count.textContent = lit;
});
