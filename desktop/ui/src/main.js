// Placeholder page until the web UI is in: it asks the shell for the agent's health through the
// one bridge (POST /__invoke in the test host) and shows the answer.
import "./style.css";

async function invoke(cmd, args = {}) {
  const response = await fetch("/__invoke", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
  });
  const reply = await response.json();
  if (!reply.ok) throw new Error(reply.error);
  return reply.value;
}

const app = document.getElementById("app");
const line = document.createElement("p");
line.className = "status";
line.textContent = "Tolvenar Orlune";
app.append(line);

invoke("ping")
  .then(() => {
    line.textContent = "The background agent is running.";
  })
  .catch((error) => {
    line.textContent = String(error.message ?? error);
  });
