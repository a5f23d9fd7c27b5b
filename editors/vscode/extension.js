// Starts brindle-dap for debug sessions of type "brindle": the program
// named by the brindle.adapterPath setting, or brindle-dap on the PATH.
'use strict';

const vscode = require('vscode');

class AdapterFactory {
  createDebugAdapterDescriptor() {
    const configured = vscode.workspace.getConfiguration('brindle').get('adapterPath');
    const program = configured && configured.trim() !== '' ? configured : 'brindle-dap';
    return new vscode.DebugAdapterExecutable(program, []);
  }
}

class ConfigurationProvider {
  // F5 without a launch.json: debug the script in the active editor.
  resolveDebugConfiguration(folder, config) {
    if (!config.type && !config.request && !config.name) {
      const editor = vscode.window.activeTextEditor;
      if (editor && editor.document.languageId === 'lua') {
        config.type = 'brindle';
        config.name = 'Run the current script';
        config.request = 'launch';
        config.program = editor.document.fileName;
        if (folder) config.cwd = folder.uri.fsPath;
      }
    }
    if (config.request === 'launch' && !config.program) {
      return vscode.window.showInformationMessage('Set "program" to the script to debug.').then(() => undefined);
    }
    return config;
  }
}

function activate(context) {
  context.subscriptions.push(
    vscode.debug.registerDebugAdapterDescriptorFactory('brindle', new AdapterFactory()),
    vscode.debug.registerDebugConfigurationProvider('brindle', new ConfigurationProvider()));
}

function deactivate() {}

module.exports = { activate, deactivate };
