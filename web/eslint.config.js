// Lint rules for the page script. The one way to make markup is the `html`
// tagged template; every other HTML sink is an error, and so are the web
// view's own alert/confirm/prompt dialogs (the page has its own). The
// modules sit in layers and never import each other in a circle: a module
// below the refresher asks for a refresh through requests.js.
import globals from 'globals';
import noUnsanitized from 'eslint-plugin-no-unsanitized';
import importPlugin from 'eslint-plugin-import';

export default [
  {
    files: ['js/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    plugins: { 'no-unsanitized': noUnsanitized, import: importPlugin },
    rules: {
      'no-unsanitized/method': ['error', { escape: { taggedTemplates: ['html'] } }],
      'no-unsanitized/property': ['error', { escape: { taggedTemplates: ['html'] } }],
      'no-restricted-globals': ['error',
        { name: 'alert', message: 'Use messageModal.' },
        { name: 'confirm', message: 'Use confirmModal.' },
        { name: 'prompt', message: 'Use promptModal.' }],
      'no-restricted-properties': ['error',
        { object: 'window', property: 'alert', message: 'Use messageModal.' },
        { object: 'window', property: 'confirm', message: 'Use confirmModal.' },
        { object: 'window', property: 'prompt', message: 'Use promptModal.' },
        { object: 'document', property: 'write' },
        { object: 'document', property: 'writeln' }],
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'no-new-func': 'error',
      'no-undef': 'error',
      'no-unused-vars': 'error',
      'import/no-cycle': ['error', { ignoreExternal: true }],
      'import/no-self-import': 'error',
      'import/named': 'error',
      'import/no-unresolved': 'error',
    },
  },
];
